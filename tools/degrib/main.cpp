// degrib: the GRIB decoder command-line tool the viewer runs, built on ecCodes.
//
//   degrib FILE -I                                   inventory of every field
//   degrib FILE -C -msg N [-Met] -out NAME.txt       metadata of field 1 of message N (N = 0: all)
//   degrib FILE -Data -out X.dat -Index X.ind -msg N grid data, float32 LE, rows south to north
//   degrib FILE -P -pntFile PF -cells true -out H.prb   probe cells listed in PF
//   degrib FILE -P -pnt ROW,COL -cells true          probe one cell, printed
//   degrib -V                                        version
//   degrib -serve                                    framed requests on stdin (serve_protocol.h)
//
// Options may come in any order; the input file is the first non-option argument (or -in FILE).
// Every text line ends in CR LF. Values are in English units (the -Unit e default).
#include <eccodes.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "commands.h"
#include "messages.h"

namespace {

// A damaged message can make the GRIB library stop the process; the caller then gets a clear ERROR
// line and a failure status instead of a bare crash.
void WriteRaw(const char* text) {
    size_t len = 0;
    while (text[len]) ++len;
    ssize_t ignored = write(STDOUT_FILENO, text, len);
    (void)ignored;
}

// A crash is the library's (or our) fault, not proof of damaged data: say which signal it was.
void OnFatalSignal(int sig) {
    degrib::RemovePartialFile();
    const char* name = sig == SIGSEGV ? "SIGSEGV" : sig == SIGBUS ? "SIGBUS" : sig == SIGFPE ? "SIGFPE"
                     : sig == SIGILL  ? "SIGILL"  : "SIGABRT";
    WriteRaw("ERROR: the decoder crashed (");
    WriteRaw(name);
    WriteRaw(") while decoding this file; it may be damaged.\r\n");
    _exit(1);
}

// The library's own consistency checks failing: the data contradict themselves.
void OnLibraryAssertion(const char* message) {
    degrib::RemovePartialFile();
    WriteRaw("ERROR: the GRIB data are damaged; decoding stopped (");
    WriteRaw(message ? message : "");
    WriteRaw(").\r\n");
    _exit(1);
}

void OnWatchdog(int) {
    degrib::RemovePartialFile();
    WriteRaw("ERROR: decoding takes too long; the GRIB data are probably damaged.\r\n");
    _exit(1);
}

int Fail(const std::string& text) {
    degrib::RemovePartialFile();
    const std::string line = "ERROR: " + text + "\r\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) signal(sig, OnFatalSignal);
    signal(SIGALRM, OnWatchdog);
    degrib::EnableWatchdog(120);
    codes_set_codes_assertion_failed_proc(OnLibraryAssertion);
    // Large decode buffers are allocated and freed several times per field; keeping them on the heap
    // (instead of fresh mappings each time) saves re-faulting their pages.
    mallopt(M_MMAP_THRESHOLD, 512 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "-serve") return degrib::Serve();
    degrib::Options opt;
    std::string error;
    if (!degrib::ParseArgs(args, &opt, &error)) {
        std::string text = "ERROR: " + error + "\r\n";
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 1;
    }
    try {
        return degrib::Run(opt);
    } catch (const std::bad_alloc&) {
        return Fail("out of memory while decoding; the GRIB data are probably damaged.");
    } catch (const std::exception& e) {
        return Fail(std::string("decoding stopped: ") + e.what());
    }
}
