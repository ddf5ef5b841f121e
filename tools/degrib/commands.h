#pragma once
// The decoder's commands and their argument parsing.
#include <string>
#include <utility>
#include <vector>

namespace degrib {

enum class Command { None, Version, Inventory, Convert, Data, Probe, Frame };

struct Options {
    Command command = Command::None;
    std::string input;
    std::string out;
    std::string index;
    std::string pntFile;
    std::vector<std::pair<double, double>> points;  // -pnt a,b
    int msg = 0;         // physical message from 1; 0 = all
    int subMsg = -1;     // field inside the message (N.M form), -1 = first
    bool met = true;     // -Met / -nMet
    bool cells = false;  // -cells true: probe points are row, column
    bool nLabel = false;
    int pntStyle = 0;
    bool english = true;  // -Unit e (default) / -Unit m
};

bool ParseArgs(const std::vector<std::string>& args, Options* opt, std::string* error);
// Runs the command; output goes to stdout and the files named by the options.
int Run(const Options& opt);

// A frame request (-Frame -msg N): the metadata text `-C -msg N+1 -Met` writes and the grid
// `-Data -msg N` writes (float32 bytes), from one pass over the file's messages; with -nMet the
// values alone.
struct FrameOutput {
    bool haveMeta = false;
    std::string metaText;
    bool haveValues = false;
    std::string values;
};
int Frame(const Options& opt, FrameOutput* out);

// Serve mode: framed requests on stdin, replies on stdout (serve_protocol.h), until stdin ends.
int Serve();

// The name degrib derives from -out: the last three characters become `ext`.
std::string ReplaceExtension(const std::string& name, const std::string& ext);

}  // namespace degrib
