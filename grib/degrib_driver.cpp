// Decoder command lines, file validation, the inventory listing with its "GRBINV" cache, message
// partitions, the single-cell probe and the diagnostics report.
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <mutex>

#include "common/dispatcher.h"
#include "common/files.h"
#include "common/grib_layout.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "common/strings.h"
#include "grib/decoder_pool.h"
#include "grib/grib.h"

namespace nimbrel {
namespace {

std::atomic<int> inventoryRuns{0};

// Files above this size are listed through the "GRBINV" cache.
constexpr int64_t kInventoryCacheThreshold = 2097152;

std::vector<std::string> Cmd(std::initializer_list<std::string> rest) {
    std::vector<std::string> v{DegribExe()};
    v.insert(v.end(), rest);
    return v;
}

const char* const kProbeTail[] = {"-Interp", "bilinear", "-nLabel", "-cells", "true", "-pntStyle", "1"};

}  // namespace

std::string DecoderFileArg(const std::string& path) { return !path.empty() && path[0] == '-' ? "./" + path : path; }

std::vector<std::string> DegribValidateArgs(const std::string& file) {
    return Cmd({DecoderFileArg(file), "-C", "-msg", "1", "-out", "temp.dat"});
}
std::vector<std::string> DegribInventoryArgs(const std::string& file) { return Cmd({DecoderFileArg(file), "-I"}); }
std::vector<std::string> DegribMetaArgs(const std::string& file, int message, const std::string& dir) {
    return Cmd({DecoderFileArg(file), "-C", "-msg", std::to_string(message + 1), "-Met", "-Interp", "1", "-out",
                GribMetaPath(dir)});
}
std::vector<std::string> DegribDataArgs(const std::string& file, int msgNumber, const std::string& dir) {
    return Cmd({DecoderFileArg(file), "-Data", "-out", GribDataPath(dir), "-Index", GribIndexPath(dir), "-msg",
                std::to_string(msgNumber)});
}
std::vector<std::string> DegribProbeFileArgs(const std::string& file, uint32_t projHash, const std::string& dir) {
    const std::string& d = dir.empty() ? DataDir() : dir;
    auto v = Cmd({DecoderFileArg(file), "-out", d + std::to_string(projHash) + ".prb", "-P", "-pntFile", d + "pf.dat"});
    v.insert(v.end(), std::begin(kProbeTail), std::end(kProbeTail));
    return v;
}
std::vector<std::string> DegribCellArgs(const std::string& file, int row, int column) {
    auto v = Cmd({DecoderFileArg(file), "-P", "-pnt", std::to_string(row) + "," + std::to_string(column)});
    v.insert(v.end(), std::begin(kProbeTail), std::end(kProbeTail));
    return v;
}
std::vector<std::string> DegribVersionArgs() { return Cmd({"-V"}); }

std::string GribMetaPath(const std::string& dir) { return (dir.empty() ? DataDir() : dir) + "gribmeta.txt"; }
std::string GribDataPath(const std::string& dir) { return (dir.empty() ? DataDir() : dir) + "gribdata.dat"; }
std::string GribIndexPath(const std::string& dir) { return (dir.empty() ? DataDir() : dir) + "gribdata.ind"; }

// ---------------------------------------------------------------------------------------------

TValidation JudgeValidationOutput(const std::string& output) {
    if (output.find("Un-supported Map Projection") != std::string::npos)
        return {false, "DEGRIB error: Unsupported map projection"};
    if (output.find("ERROR") != std::string::npos && output.find("GribLen") == std::string::npos)
        return {false, "Invalid GRIB file. Please contact developer"};
    return {true, {}};
}

namespace {

// The identity of a file's contents as far as the decoder is concerned: path, size and
// modification time (empty when the file is missing).
std::string FileIdentity(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return {};
    return path + "|" + std::to_string(int64_t(st.st_size)) + "|" + std::to_string(int64_t(st.st_mtim.tv_sec)) + "." +
           std::to_string(int64_t(st.st_mtim.tv_nsec));
}

// Files the decoder has accepted, by identity. Only acceptances are kept: a refusal (or a run that
// timed out) is judged anew next time.
std::mutex g_validMutex;
std::set<std::string> g_validFiles;
std::atomic<int> g_validationRuns{0};

// The validation command's text: from a warm decoder when the program has them (the same text),
// else from a run of its own. Empty with started false when no decoder vouched for the file.
std::string RunValidation(const std::string& path, bool* vouched) {
    g_validationRuns.fetch_add(1);
    if (TDecoderPool* pool = ProgramDecoderPool()) {
        std::vector<std::string> args = DegribValidateArgs(path);
        TDecoderReply r = pool->Request({args.begin() + 1, args.end()}, kCaptureTimeoutMs);
        const std::string* out = r.Part("out");
        *vouched = r.answered && out != nullptr;
        return *vouched ? *out : std::string();
    }
    TRunResult run;
    std::string out = RunCaptureOutput(DegribValidateArgs(path), DataDir(), &run);
    *vouched = run.started && !run.timedOut;
    return out;
}

}  // namespace

TValidation JudgeGribLayout(const TGribLayout& layout) {
    if (!layout.opened || layout.complete > 0) {
        if (layout.endsInsideMessage > 0)
            return {true, "The file ends inside message " + std::to_string(layout.endsInsideMessage) + ": only its first " +
                              std::to_string(layout.complete) + (layout.complete == 1 ? " message" : " messages") +
                              " can be read."};
        return {true, {}};
    }
    if (layout.endsInsideMessage == 1)
        return {false, "The file ends inside message 1: it is cut short and holds no complete GRIB message."};
    // Anything else without a whole message is for the decoder to judge.
    return {true, {}};
}

bool ValidateGribFile(const std::string& path) {
    const std::string id = FileIdentity(path);
    // A file cut short is told apart from a whole one by its messages' lengths; the decoder
    // reads the first message only.
    const TValidation shape = JudgeGribLayout(ScanGribLayout(path));
    auto& status = GribFills[CurrentLayer.load()].status;
    if (!shape.valid) {
        status = ErrorStatus(shape.status);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(g_validMutex);
        if (!id.empty() && g_validFiles.count(id)) {
            if (!shape.status.empty()) status = {TStatusKind::None, shape.status};
            return true;
        }
    }
    bool vouched = false;
    const std::string out = RunValidation(path, &vouched);
    TValidation v = JudgeValidationOutput(out);
    // A decoder that could not be started or had to be killed has not vouched for the file.
    if (v.valid && !vouched) v = {false, "Invalid GRIB file. Please contact developer"};
    if (!v.valid) status = ErrorStatus(v.status);
    else if (!shape.status.empty()) status = {TStatusKind::None, shape.status};
    if (v.valid && !id.empty() && id == FileIdentity(path)) {
        std::lock_guard<std::mutex> lock(g_validMutex);
        g_validFiles.insert(id);
    }
    return v.valid;
}

int ValidationDecoderRuns() { return g_validationRuns.load(); }

// ---------------------------------------------------------------------------------------------

TExplodeArray ParseInventoryListing(const std::string& output) {
    TExplodeArray lines;
    for (const std::string& line : SplitLines(output)) {
        TExplodeArray f = Explode(",", line);
        if (f.size() < 8) continue;
        if (!ParseFloat(f[7])) continue;
        std::string name = ReplaceAll(f[3], "=\"", "=");
        size_t eq = name.find('=');
        name = eq == std::string::npos ? std::string() : name.substr(eq + 1);
        size_t q = name.find('"');
        if (q != std::string::npos) name.resize(q);
        lines.push_back(Trim(f[4]) + ": " + name + "|" + f[7] + "|" + Trim(f[1]) + "|" + Trim(f[5]) + "|" + Trim(f[6]));
    }
    return lines;
}

bool InventoryHasLines(const std::string& output) { return !ParseInventoryListing(output).empty(); }

std::string InventoryCachePath(const std::string& gribPath) {
    struct stat st {};
    if (stat(gribPath.c_str(), &st) != 0) return {};
    // Size, path and modification time: a file replaced by another of the same size is listed anew.
    std::string key = std::to_string(int64_t(st.st_size)) + gribPath + "|" + std::to_string(int64_t(st.st_mtim.tv_sec)) +
                      "." + std::to_string(int64_t(st.st_mtim.tv_nsec));
    return DataDir() + "GRBINV" + Fnv1aText(key) + ".dat";
}

int InventoryDecoderRuns() { return inventoryRuns.load(); }

TExplodeArray ListGribInventory(const std::string& gribPath, const std::atomic<bool>* cancel) {
    int64_t size = FileSize(gribPath);
    if (size < 0 || DirectoryExists(gribPath)) return {};
    auto runDecoder = [&]() {
        inventoryRuns.fetch_add(1);
        // A warm decoder lists the file when the program has them (the same text).
        if (TDecoderPool* pool = ProgramDecoderPool()) {
            TDecoderReply r = pool->Request({DecoderFileArg(gribPath), "-I"}, kCaptureTimeoutMs, cancel);
            const std::string* out = r.Part("out");
            return r.answered && out ? *out : std::string();
        }
        TRunResult run;
        std::string out = RunCaptureOutput(DegribInventoryArgs(gribPath), DataDir(), &run, {kCaptureTimeoutMs, cancel});
        if (!run.Ok()) out.clear();  // a killed listing is incomplete: never use or cache it
        return out;
    };
    if (size <= kInventoryCacheThreshold) return ParseInventoryListing(runDecoder());

    std::string cache = InventoryCachePath(gribPath);
    std::string text;
    if (FileExists(cache)) {
        if (ReadFileText(cache, text) && InventoryHasLines(text)) return ParseInventoryListing(text);
        // An empty or unreadable cache is worthless: drop it and list the file again.
        std::remove(cache.c_str());
    }
    text = runDecoder();
    // Only a listing with at least one message line is kept: an empty or failed listing would
    // otherwise hide the file's messages for good.
    if (InventoryHasLines(text)) WriteFileAtomic(cache, text + "\r\n");
    return ParseInventoryListing(text);
}

// ---------------------------------------------------------------------------------------------

TGribIndexer::~TGribIndexer() {
    alive_->store(false, std::memory_order_release);
    Terminate();
    WaitFor();
}

void TGribIndexer::Start() {
    if (thread_.joinable()) return;
    terminated_.store(false, std::memory_order_release);
    finished_.store(false, std::memory_order_release);
    thread_ = std::thread([this] { Execute(); });
}

void TGribIndexer::WaitFor() {
    if (thread_.joinable()) thread_.join();
}

void TGribIndexer::Execute() {
    TExplodeArray result;
    try {
        if (FileExists(gribTIStr)) result = ListGribInventory(gribTIStr, &terminated_);
    } catch (...) {
        result.clear();
    }
    indices = std::move(result);
    finished_.store(true, std::memory_order_release);
    // The completion runs on the UI thread, which reads `indices` there. A terminated indexer
    // reports nothing, and a completion still queued when its indexer was freed is dropped.
    if (DoneProc && !terminated_.load(std::memory_order_acquire)) {
        auto done = DoneProc;
        auto alive = alive_;
        Ui().Post([done, alive] {
            if (alive->load(std::memory_order_acquire)) done();
        });
    }
}

// ---------------------------------------------------------------------------------------------

std::string ExtractMessageRange(const std::string& path, int part, int64_t startOffset, int64_t endOffset) {
    std::string out = path + ".trunc" + (part < 0 ? std::string() : std::to_string(part));
    return ExtractMessageRangeTo(path, out, startOffset, endOffset) ? out : std::string();
}

bool ExtractMessageRangeTo(const std::string& path, const std::string& out, int64_t startOffset, int64_t endOffset) {
    int64_t size = FileSize(path);
    if (size < 0) return false;
    if (endOffset < 0 || endOffset > size) endOffset = size;
    if (startOffset < 0 || startOffset > endOffset) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.seekg(startOffset);
    std::string tmp = UniqueTempName(out);
    {
        std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
        if (!o) return false;
        std::vector<char> buf(1 << 20);
        int64_t left = endOffset - startOffset;
        while (left > 0 && in) {
            std::streamsize n = std::streamsize(std::min<int64_t>(left, int64_t(buf.size())));
            in.read(buf.data(), n);
            std::streamsize got = in.gcount();
            if (got <= 0) break;
            o.write(buf.data(), got);
            left -= got;
        }
        o.flush();
        if (left != 0 || !o) {
            o.close();
            std::remove(tmp.c_str());
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::rename(tmp, out, ec);
    if (ec) {
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

std::optional<TFloatPoint> ParseProbeCellOutput(const std::string& output) {
    TExplodeArray f = Explode(",", output);
    if (f.size() < 8) return std::nullopt;
    std::string lonText = f[7];
    if (lonText.empty()) return std::nullopt;
    lonText.back() = '0';
    auto lat = ParseFloat(f[6]);
    auto lon = ParseFloat(lonText);
    if (!lat || !lon) return std::nullopt;
    return TFloatPoint{*lon, *lat, 0};
}

std::optional<TFloatPoint> ProbeCell(const std::string& path, int row, int column) {
    // The decoder numbers cells from 1 (cell 1,1 is the first point); grid rows and columns here
    // count from 0. Passing them unchanged would place every probe one cell south-west.
    return ParseProbeCellOutput(RunCaptureOutput(DegribCellArgs(path, row + 1, column + 1), DataDir()));
}

// ---------------------------------------------------------------------------------------------

std::string DegribDiagnostics() {
    const std::string Q = "\"";
    std::vector<std::string> lines;
    auto tf = [](bool b) { return std::string(b ? "True" : "False"); };
    lines.push_back("DEGRIB Path: " + DegribExe());
    lines.push_back("Download Path: " + DownloadDir());
    lines.push_back("DEGRIB Path file exists: " + tf(FileExists(DegribExe())));
    lines.push_back("Attemping to communicate with DEGRIB...");
    lines.push_back("DEGRIB Response: " + RunCaptureOutput(DegribVersionArgs(), DataDir()));
    const std::string testGrib = ProgramDir() + "test.grib";
    lines.push_back("Test GRIB file: " + testGrib);
    lines.push_back("Test GRIB file exists: " + tf(FileExists(testGrib)));
    struct Run {
        const char* caption;
        std::string out;   // as given to the decoder
        std::string file;  // where it lands
    };
    const Run runs[] = {
        {"Testing DEGRIB (RunDosSynch) with test file...", "gribtest.txt", ProgramDir() + "gribtest.txt"},
        {"Testing DEGRIB again (RunDosSynch) with absolute path...", ProgramDir() + "gribtest.txt",
         ProgramDir() + "gribtest.txt"},
        {"Testing DEGRIB (RunDosSynch) with test file in DataPath...", DataDir() + "gribtest.txt",
         DataDir() + "gribtest.txt"},
    };
    for (const Run& r : runs) {
        std::remove(r.file.c_str());
        lines.push_back(r.caption);
        lines.push_back("Output file path: " + Q + r.out + Q);
        // The relative name resolves against the installation folder, where RunDosSynch runs.
        RunDosSynch(Cmd({DecoderFileArg(testGrib), "-C", "-msg", "0", "-Met", "-Interp", "1", "-out", r.out}));
        bool exists = FileExists(r.file);
        lines.push_back("GRIB test output file exists: " + tf(exists));
        if (exists) lines.push_back("GRIB test output file contents: " + ReadTextFileCRLF(r.file));
    }
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) text += "\r\n";
        text += lines[i];
    }
    return text;
}

}  // namespace nimbrel
