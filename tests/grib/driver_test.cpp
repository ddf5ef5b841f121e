// Decoder command lines, validation verdicts, message partitions, cell probe output and the
// diagnostics report.
#include <gtest/gtest.h>

#include <fstream>

#include "common/files.h"
#include "common/strings.h"
#include "grib_test_support.h"

namespace nimbrel {
namespace {

// Each Degrib*Args builder is checked for the exact argument vector it returns for the decoder
// path given to UseScratchPaths. Output files go under the scratch data directory D. The message
// index given to DegribMetaArgs is passed on one higher, so 4 becomes "-msg 5", while
// DegribDataArgs passes 0 unchanged.
TEST(DriverCommands, ArgumentVectors) {
    AppPaths p = test::UseScratchPaths("driver-cmds", "/opt/nimbrel/degrib");
    const std::string D = p.dataDir;
    using V = std::vector<std::string>;
    // The path stays one element even with a space in it, so nothing splits it on spaces.
    // Validation writes to the relative name "temp.dat".
    EXPECT_EQ(DegribValidateArgs("/x/a b.grib2"), (V{"/opt/nimbrel/degrib", "/x/a b.grib2", "-C", "-msg", "1", "-out", "temp.dat"}));
    EXPECT_EQ(DegribInventoryArgs("f.grib2"), (V{"/opt/nimbrel/degrib", "f.grib2", "-I"}));
    EXPECT_EQ(DegribMetaArgs("f", 4),
              (V{"/opt/nimbrel/degrib", "f", "-C", "-msg", "5", "-Met", "-Interp", "1", "-out", D + "gribmeta.txt"}));
    EXPECT_EQ(DegribDataArgs("f", 0), (V{"/opt/nimbrel/degrib", "f", "-Data", "-out", D + "gribdata.dat", "-Index",
                                          D + "gribdata.ind", "-msg", "0"}));
    // 4000000000 does not fit a 32-bit signed int, yet the probe output name comes out as
    // "4000000000.prb", so the value is not wrapped.
    EXPECT_EQ(DegribProbeFileArgs("f", 4000000000u),
              (V{"/opt/nimbrel/degrib", "f", "-out", D + "4000000000.prb", "-P", "-pntFile", D + "pf.dat", "-Interp",
                 "bilinear", "-nLabel", "-cells", "true", "-pntStyle", "1"}));
    // Row and column are joined into a single "-pnt" argument: 12 and 34 give "12,34".
    EXPECT_EQ(DegribCellArgs("f", 12, 34), (V{"/opt/nimbrel/degrib", "f", "-P", "-pnt", "12,34", "-Interp", "bilinear",
                                               "-nLabel", "-cells", "true", "-pntStyle", "1"}));
    EXPECT_EQ(DegribVersionArgs(), (V{"/opt/nimbrel/degrib", "-V"}));
    // A file name that looks like an option is never taken for one.
    EXPECT_EQ(DegribInventoryArgs("-V")[1], "./-V");
    // A path that already starts with "/" is returned as it is, even though its last component
    // begins with a dash.
    EXPECT_EQ(DecoderFileArg("/tmp/-x"), "/tmp/-x");
}

// Empty output, a missing message 1, and "Ran out of file" after a "GribLen" line all count as
// valid with an empty status. A section 0 read failure and any unsupported projection are refused,
// each with its own status.
TEST(DriverValidation, Verdicts) {
    struct {
        const char* output;
        bool valid;
        const char* status;
    } cases[] = {
        {"", true, ""},
        {"Couldn't find message number 1\r\n", true, ""},
        {"ERROR: In call to Grib2Convert.\r\nGribLen = 123456, SECT0Len_WORD = 4\r\nRan out of file\r\n", true, ""},
        {"ERROR: In call to Grib2Convert.\r\nERROR: Ran out of file reading SECT0\r\n", false,
         "Invalid GRIB file. Please contact developer"},
        {"ERROR: In call to Grib2Convert.\r\nParse error Section 3\r\nUn-supported Map Projection 40\r\n", false,
         "DEGRIB error: Unsupported map projection"},
        // The projection text wins even next to "GribLen".
        {"GribLen = 5\r\nUn-supported Map Projection.\r\n", false, "DEGRIB error: Unsupported map projection"},
    };
    for (const auto& c : cases) {
        // On a failure, the decoder output of that case is printed with it.
        SCOPED_TRACE(c.output);
        TValidation v = JudgeValidationOutput(c.output);
        EXPECT_EQ(v.valid, c.valid);
        EXPECT_EQ(v.status, c.status);
    }
}

// `complete` counts whole messages. `endsInsideMessage` is the 1-based message the file ends in,
// with 0 meaning it ends cleanly. Only a cut inside message 1 is refused. A later cut stays valid
// but names how many messages can be read: complete 2 with a cut in message 3 gives "only its
// first 2 messages".
TEST(DriverValidation, FilesCutInsideTheirFirstMessageAreRefusedAndLaterCutsAreNamed) {
    TGribLayout none;  // unreadable: the decoder says what is wrong
    TGribLayout cutFirst;
    cutFirst.opened = true;
    cutFirst.endsInsideMessage = 1;
    // The layouts below are copied from cutFirst, so `opened` stays true in all of them.
    TGribLayout cutThird = cutFirst;
    cutThird.complete = 2;
    cutThird.endsInsideMessage = 3;
    TGribLayout cutSecond = cutFirst;
    cutSecond.complete = 1;
    cutSecond.endsInsideMessage = 2;
    TGribLayout whole = cutFirst;
    whole.complete = 4;
    whole.endsInsideMessage = 0;
    // Opened, with no complete message and no cut: accepted with an empty status.
    TGribLayout noMessage = whole;
    noMessage.complete = 0;
    struct {
        const char* name;
        TGribLayout layout;
        bool valid;
        const char* status;
    } cases[] = {
        {"unreadable", none, true, ""},
        {"whole", whole, true, ""},
        {"no message", noMessage, true, ""},
        {"cut in 1", cutFirst, false, "The file ends inside message 1: it is cut short and holds no complete GRIB message."},
        {"cut in 2", cutSecond, true, "The file ends inside message 2: only its first 1 message can be read."},
        {"cut in 3", cutThird, true, "The file ends inside message 3: only its first 2 messages can be read."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TValidation v = JudgeGribLayout(c.layout);
        EXPECT_EQ(v.valid, c.valid);
        EXPECT_EQ(v.status, c.status);
    }
}

// With a decoder path that does not exist, ValidateGribFile returns false and puts the generic
// refusal into the fill of the current layer.
TEST(DriverValidation, DecoderThatCannotRunDoesNotVouchForAFile) {
    test::ResetAllLayers();
    AppPaths p = test::UseScratchPaths("driver-validate", "/nonexistent/degrib");
    // The status is written to GribFills[CurrentLayer], so the layer is chosen before validating.
    CurrentLayer = 2;
    EXPECT_FALSE(ValidateGribFile(p.dataDir + "x.grib2"));
    EXPECT_EQ(GribFills[2].status.text, "Invalid GRIB file. Please contact developer");
    // A stand-in that reports an unsupported projection.
    std::string tool = test::WriteScript(p.programDir + "degrib", "echo 'Un-supported Map Projection 40'");
    p.degribExe = tool;
    // The changed decoder path only takes effect once SetPaths is called again.
    SetPaths(p);
    // The script only echoes and exits normally, so this refusal comes from the judged output
    // text.
    EXPECT_FALSE(ValidateGribFile(p.dataDir + "x.grib2"));
    EXPECT_EQ(GribFills[2].status.text, "DEGRIB error: Unsupported map projection");
    test::ResetAllLayers();
}

// An accepted file is remembered while its size and time stay the same, and the decoder is not run
// again. A refused file is run again on every call. The script appends one line to runs.txt per
// run, so the line count is the number of decoder runs.
TEST(DriverValidation, AnAcceptedFileIsValidatedOncePerContents) {
    test::ResetAllLayers();
    AppPaths p = test::UseScratchPaths("driver-validate-once", "/nonexistent/degrib");
    const std::string runs = p.dataDir + "runs.txt";
    // The stand-in counts its runs and accepts only files whose name has "good" in it.
    p.degribExe = test::WriteScript(p.programDir + "degrib", "echo run >> '" + runs + "'\n"
                                                             "case \"$1\" in *good*) echo ok;; *) echo 'ERROR: no GRIB message';; esac");
    SetPaths(p);
    auto count = [&] { return int(ReadLines(runs).size()); };
    const std::string good = p.dataDir + "good.grib2", bad = p.dataDir + "bad.grib2";
    // One empty GRIB2-shaped message of `length` bytes: whole, so only the decoder judges it.
    auto message = [](int length) {
        // GRIB2 section 0 is 16 bytes: "GRIB", two reserved bytes, discipline 0, edition 2, then
        // an 8-byte big-endian total length whose low byte is `length`. With the "7777" end
        // marker, message(20) has no filler bytes, and message(24) has 4 zero bytes.
        std::string m = std::string("GRIB\0\0\0\x02", 8) + std::string(7, '\0') + char(length);
        return m + std::string(size_t(length) - 20, '\0') + "7777";
    };
    WriteFileAtomic(good, message(20));
    WriteFileAtomic(bad, message(20));
    struct Step {
        const std::string* file;
        bool touch;  // rewrite the file first (new size and time)
        bool valid;
        int runs;    // decoder runs so far
    } steps[] = {
        {&good, false, true, 1},
        {&good, false, true, 1},  // remembered
        {&bad, false, false, 2},
        {&bad, false, false, 3},  // a refusal is never remembered
        {&good, true, true, 4},   // new contents: judged again
        {&good, false, true, 4},
    };
    for (const Step& s : steps) {
        // Rewriting with message(24) changes the size from 20 to 24 bytes, which makes the file be
        // judged again.
        if (s.touch) WriteFileAtomic(*s.file, message(24));
        EXPECT_EQ(ValidateGribFile(*s.file), s.valid) << *s.file;
        EXPECT_EQ(count(), s.runs) << *s.file;
    }
    test::ResetAllLayers();
}

TEST(DriverPartitions, ExtractMessageRange) {
    std::string dir = test::TestScratch("partitions");
    std::string f = dir + "f.grib2";
    std::string data;
    // 3000 bytes cycling through a to z, so each extract's offset shows in its contents.
    for (int i = 0; i < 3000; ++i) data += char('a' + i % 26);
    WriteFileAtomic(f, data);
    std::string out;
    struct {
        int part;
        int64_t start, end;
        const char* name;  // nullptr: fails
        size_t size;
    } cases[] = {
        {2, 100, 250, "f.grib2.trunc2", 150},
        {-1, 2990, -1, "f.grib2.trunc", 10},
        {0, 0, -1, "f.grib2.trunc0", 3000},
        {5, 2000, 999999, "f.grib2.trunc5", 1000},  // an end past the file is the end of the file
        {6, 500, 400, nullptr, 0},
        {7, -5, 10, nullptr, 0},
        {8, 3001, -1, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.part);
        std::string got = ExtractMessageRange(f, c.part, c.start, c.end);
        if (!c.name) {
            EXPECT_EQ(got, "");
            continue;
        }
        ASSERT_EQ(got, dir + c.name);
        ASSERT_TRUE(ReadFileText(got, out));
        // For example, part 2 with range 100 to 250 must hold the 150 bytes starting at offset
        // 100.
        EXPECT_EQ(out, data.substr(size_t(c.start), c.size));
    }
    // Created anew: a second, shorter extract leaves no old tail.
    ExtractMessageRange(f, 2, 10, 20);
    ReadFileText(dir + "f.grib2.trunc2", out);
    EXPECT_EQ(out, data.substr(10, 10));
    // A source file that does not exist gives an empty path.
    EXPECT_EQ(ExtractMessageRange(dir + "missing", 1, 0, -1), "");
}

// The header line is skipped, and only the first data line is read. Its parenthesised location
// gives its third number as Y (latitude) and its fourth as X (longitude). Empty output, an error
// line, or non-numeric coordinates give no result.
TEST(DriverProbe, SingleCellOutput) {
    const std::string header = "Location, Element[Unit], refTime, validTime, Value\r\n";
    auto p = ParseProbeCellOutput(header +
                                  "(1.000000,1.000000,21.138123,-122.719528), TMP[F], 201404011200, 201404011800, -9.670\r\n");
    ASSERT_TRUE(p);
    EXPECT_DOUBLE_EQ(p->Y, 21.138123);
    EXPECT_DOUBLE_EQ(p->X, -122.719528);  // the ")" became "0"
    // Two fields (a U/V message): the first line is used.
    p = ParseProbeCellOutput(header + "(2.000000,3.000000,30.5,-100.25), UGRD[m/s], 1, 2, 3.000\r\n" +
                             "(2.000000,3.000000,30.5,-100.25), VGRD[m/s], 1, 2, 4.000\r\n");
    ASSERT_TRUE(p);
    EXPECT_DOUBLE_EQ(p->Y, 30.5);
    EXPECT_DOUBLE_EQ(p->X, -100.25);
    EXPECT_FALSE(ParseProbeCellOutput(""));
    EXPECT_FALSE(ParseProbeCellOutput("ERROR: something, went, wrong\r\n"));
    EXPECT_FALSE(ParseProbeCellOutput(header + "(1,1,north,west), TMP[F], 1, 2, 3\r\n"));
}

// The report lists the decoder path, the download path, whether the decoder exists, and its -V
// reply. It then reports runs on test.grib, checking gribtest.txt in the working directory, in the
// data directory, and by absolute path. The script writes one GDS line to whatever follows "-out".
TEST(DriverDiagnostics, ReportText) {
    AppPaths p = test::UseScratchPaths("driver-diag");
    // The stand-in answers -V, and writes "-out" files only for the test file.
    std::string tool = test::WriteScript(p.programDir + "degrib",
                                         "if [ \"$1\" = -V ]; then printf 'degrib\\r\\nVersion: test\\r\\n'; exit 0; fi\n"
                                         "out=''; while [ $# -gt 0 ]; do [ \"$1\" = -out ] && out=$2; shift; done\n"
                                         "printf 'GDS | Nx (Number of points on parallel) | 2\\r\\n' > \"$out\"");
    p.degribExe = tool;
    SetPaths(p);
    // The script ignores file contents. test.grib only has to exist for the test runs to be made.
    std::ofstream(p.programDir + "test.grib") << "GRIB";
    // The report must not show this old text, which shows each output file is deleted before its
    // run.
    std::ofstream(p.dataDir + "gribtest.txt") << "stale";
    std::string report = DegribDiagnostics();
    // The report lines at indexes 6 and 13 are not checked.
    std::vector<std::string> lines = Explode("\r\n", report);
    ASSERT_GE(lines.size(), 20u);
    EXPECT_EQ(lines[0], "DEGRIB Path: " + tool);
    EXPECT_EQ(lines[1], "Download Path: " + p.downloadDir);
    EXPECT_EQ(lines[2], "DEGRIB Path file exists: True");
    EXPECT_EQ(lines[3], "Attemping to communicate with DEGRIB...");
    // The two CRLF-separated lines of the -V reply appear as two report lines.
    EXPECT_EQ(lines[4], "DEGRIB Response: degrib");
    EXPECT_EQ(lines[5], "Version: test");
    EXPECT_EQ(lines[7], "Test GRIB file: " + p.programDir + "test.grib");
    EXPECT_EQ(lines[8], "Test GRIB file exists: True");
    EXPECT_EQ(lines[9], "Testing DEGRIB (RunDosSynch) with test file...");
    EXPECT_EQ(lines[10], "Output file path: \"gribtest.txt\"");
    EXPECT_EQ(lines[11], "GRIB test output file exists: True");
    EXPECT_EQ(lines[12], "GRIB test output file contents: GDS | Nx (Number of points on parallel) | 2");
    EXPECT_EQ(lines[14], "Testing DEGRIB again (RunDosSynch) with absolute path...");
    EXPECT_EQ(lines[15], "Output file path: \"" + p.programDir + "gribtest.txt\"");
    EXPECT_NE(report.find("Testing DEGRIB (RunDosSynch) with test file in DataPath...\r\nOutput file path: \"" +
                          p.dataDir + "gribtest.txt\"\r\nGRIB test output file exists: True"),
              std::string::npos);
    EXPECT_EQ(report.find("stale"), std::string::npos);  // the old output was deleted first

    // Without a decoder: no response, no outputs.
    p.degribExe = p.programDir + "missing";
    SetPaths(p);
    report = DegribDiagnostics();
    EXPECT_NE(report.find("DEGRIB Path file exists: False"), std::string::npos);
    EXPECT_NE(report.find("DEGRIB Response: \r\n"), std::string::npos);
    EXPECT_EQ(report.find("GRIB test output file exists: True"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel
