// The desktop entry and the GRIB file type: the entry passes desktop-file-validate, and once the
// MIME package is installed into a scratch XDG data folder (as scripts/install-desktop.sh does),
// the MIME database names application/x-grib for GRIB files by extension and by content.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMimeDatabase>
#include <QProcess>
#include <QStandardPaths>

#include <cstdlib>
#include <string>

#include "common/files.h"
#include "common/paths.h"
#include "test_support.h"

namespace nimbrel {
namespace {

const std::string kDesktopDir = std::string(NIMBREL_SOURCE_DIR) + "/data/desktop/";

struct ToolResult {
    bool started = false;
    int exitCode = -1;
    std::string output;
};

// Runs a tool with an argument vector, at most 30 s.
ToolResult RunTool(const QString& program, const QStringList& args, const QProcessEnvironment& env = {}) {
    ToolResult r;
    if (QStandardPaths::findExecutable(program).isEmpty()) return r;
    QProcess p;
    if (!env.isEmpty()) p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    r.started = p.waitForStarted(10000);
    if (!r.started) return r;
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished(5000);
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.output = p.readAll().toStdString();
    return r;
}

TEST(DesktopEntry, PassesValidationAndOpensGribFiles) {
    if (QStandardPaths::findExecutable("desktop-file-validate").isEmpty())
        GTEST_SKIP() << "desktop-file-validate missing (Debian package desktop-file-utils, scripts/setup.sh --tests)";
    const ToolResult r = RunTool("desktop-file-validate", {QString::fromStdString(kDesktopDir + "nimbrel.desktop")});
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(r.output.empty()) << "no warnings either: " << r.output;
    std::string text;
    ASSERT_TRUE(ReadFileText(kDesktopDir + "nimbrel.desktop", text));
    for (const char* line : {"Exec=nimbrel %F\n", "MimeType=application/x-grib;\n", "Categories=Science;Geoscience;\n",
                             "Icon=nimbrel\n", "Name=Nimbrel Fieldscope\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST(GribFileType, TheMimeDatabaseKnowsGribByNameAndContent) {
    if (QStandardPaths::findExecutable("update-mime-database").isEmpty())
        GTEST_SKIP() << "update-mime-database missing (Debian package shared-mime-info, scripts/setup.sh --tests)";
    // The package installed per user into a scratch data folder, the database built there.
    const std::string home = test::ScratchDir("desktop_mime");
    ForceDirectories(home + "mime/packages");
    std::string xml;
    ASSERT_TRUE(ReadFileText(kDesktopDir + "nimbrel-grib.xml", xml));
    ASSERT_TRUE(WriteFileAtomic(home + "mime/packages/nimbrel-grib.xml", xml));
    const ToolResult r = RunTool("update-mime-database", {QString::fromStdString(home + "mime")});
    ASSERT_TRUE(r.started);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    ASSERT_TRUE(FileExists(home + "mime/mime.cache"));

    // The MIME database reads the data folders once, at its first use in this process.
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    QMimeDatabase db;

    // A real GRIB2 file from the fixture maker, and the same bytes under other names.
    const std::string dir = test::ScratchDir("desktop_mime_files");
    const std::string grib2 = dir + "field.grib2";
    const ToolResult made = RunTool(QString::fromStdString(test::BinDir() + "fixturemaker"),
                                    {"-o", QString::fromStdString(grib2), "--grid", "latlon", "--ref", "2014040112",
                                     "--fhours", "0", "--field", "TMP:2 m above ground"});
    ASSERT_TRUE(made.started && made.exitCode == 0 && FileExists(grib2)) << made.output;
    std::string bytes;
    ASSERT_TRUE(ReadFileText(grib2, bytes));
    ASSERT_EQ(bytes.compare(0, 4, "GRIB"), 0);
    struct Case {
        const char* name;
        std::string content;
    };
    const std::string wmoHeader = "\x01\r\r\n123\r\r\nYTPA98 KWBC 011200\r\r\n";
    const Case cases[] = {
        {"field.grib2", bytes},
        {"field.grb2", bytes},
        {"field.grib", bytes},
        {"field.grb", bytes},
        {"no_extension", bytes},                     // by content: "GRIB" at the start
        {"wmo_bulletin", wmoHeader + bytes},         // by content: "GRIB" after a WMO header
        {"named.GRIB2", "not really\n"},             // by name (upper case too)
    };
    for (const Case& c : cases) {
        const std::string path = dir + c.name;
        ASSERT_TRUE(WriteFileAtomic(path, c.content));
        EXPECT_EQ(db.mimeTypeForFile(QString::fromStdString(path)).name().toStdString(), "application/x-grib") << c.name;
    }
    // Text that only mentions GRIB later on is not a GRIB file.
    ASSERT_TRUE(WriteFileAtomic(dir + "notes", std::string(300, 'x') + "GRIB"));
    EXPECT_NE(db.mimeTypeForFile(QString::fromStdString(dir + "notes")).name().toStdString(), "application/x-grib");
}

}  // namespace
}  // namespace nimbrel
