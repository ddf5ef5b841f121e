// NOMADS over https: the addresses the engine builds, and transfers that check the server's
// certificate and host name against a loopback https server with certificates made here.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "net/download.h"
#include "net/transfer.h"
#include "net_fixture.h"

extern char** environ;

namespace nimbrel::test {
namespace {

TEST(NomadsScheme, NcepAddressesGoToNomadsOverHttpsUnlessToldOtherwise) {
    NetConfig c;
    c.ftpServer = "ftp.example.gov";
    c.nomadsServer = "nomads.example.gov";
    c.downloadDir = "/cache/download/";
    const std::string file = "data/nccf/com/gfs/prod/gfs.20240101/00/atmos/gfs.t00z.pgrb2.0p25.f000";
    struct Case {
        const char* scheme;
        std::string root;
    } cases[] = {{"https", "https://nomads.example.gov/pub/"}, {"http", "http://nomads.example.gov/pub/"}};
    EXPECT_EQ(NetConfig{}.nomadsScheme, "https");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.scheme);
        c.nomadsScheme = k.scheme;
        DownloadEngine eng(c);
        EXPECT_EQ(c.NOMADSRoot(), k.root);
        EXPECT_EQ(eng.FtpToHttp(c.FTPRoot() + file), k.root + file);
        EXPECT_EQ(eng.FtpToHttp("http://ftp.example.gov/pub/" + file), k.root + file);
        EXPECT_EQ(eng.HttpToFtp(k.root + file), c.FTPRoot() + file);
        // Other FTP addresses keep their host.
        EXPECT_EQ(eng.FtpToHttp("ftp://other.example/x"), "http://other.example/x");
        // The cache keeps one name for a file whatever the scheme.
        EXPECT_EQ(eng.LocalPathForURL(k.root + file), "/cache/download/nomads.example.gov/pub/" + file);
    }
}

// Runs a program (argument vector, no shell) and waits for it; true when it exits with 0.
bool RunProgram(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, copy[0].c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    for (int i = 0; i < 12000; ++i) {  // at most 2 minutes (a busy machine makes keys slowly)
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return false;
}

class HttpsTransfer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!FileExists("/usr/bin/openssl")) GTEST_SKIP() << "openssl not installed: no certificates to test with";
        dir_ = ScratchDir(std::string("net_https_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        ForceDirectories(dir_ + "root/pub");
        ASSERT_TRUE(WriteFileAtomic(dir_ + "root/pub/file.idx", std::string("1:0:d=2024010100:TMP:2 m above ground:anl:\n")));
    }
    // A self-signed certificate for `name` (an "IP:" or "DNS:" subject alternative name).
    bool MakeCertificate(const std::string& stem, const std::string& name) {
        return RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    "/CN=loopback test", "-addext", "subjectAltName=" + name, "-keyout", dir_ + stem + ".key", "-out",
                    dir_ + stem + ".pem"});
    }
    TransferResult Get(const LoopbackServer& server, const std::string& ca) {
        const std::string path = dir_ + "answer.bin";
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        CurlSession s;
        TransferRequest req;
        req.url = server.Url("/pub/file.idx");
        req.caFile = ca;
        // Generous: the handshake is slow on a loaded machine and under the thread sanitizer.
        req.connectTimeoutMs = 30000;
        req.readTimeoutMs = 30000;
        TransferResult r = s.Transfer(req, fd);
        ::close(fd);
        ReadFileText(path, body_);
        return r;
    }
    std::string dir_, body_;
};

TEST_F(HttpsTransfer, CertificateAndHostNameAreVerified) {
    ASSERT_TRUE(MakeCertificate("loopback", "IP:127.0.0.1"));
    ASSERT_TRUE(MakeCertificate("other", "DNS:other.example"));
    struct Case {
        const char* name;
        const char* cert;  // the server's certificate
        const char* ca;    // trusted by the transfer ("" the system's store)
        bool ok;
    } cases[] = {
        {"trusted certificate for this address", "loopback", "loopback", true},
        {"self-signed certificate nobody trusts", "loopback", "", false},
        {"trusted certificate for another name", "other", "other", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer::Options o;
        o.tlsCert = dir_ + c.cert + ".pem";
        o.tlsKey = dir_ + c.cert + ".key";
        o.startTimeoutMs = 60000;
        LoopbackServer server(dir_ + "root", o);
        ASSERT_TRUE(server.Start()) << server.Error();
        ASSERT_EQ(server.Url("/x").rfind("https://", 0), 0u);
        body_.clear();
        const TransferResult r = Get(server, c.ca[0] ? dir_ + c.ca + ".pem" : std::string());
        if (c.ok) {
            EXPECT_TRUE(r.TransportOk()) << r.error;
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(body_, "1:0:d=2024010100:TMP:2 m above ground:anl:\n");
        } else {
            EXPECT_FALSE(r.TransportOk());
            EXPECT_EQ(r.curlCode, 60) << "peer verification failed: " << r.error;  // CURLE_PEER_FAILED_VERIFICATION
            EXPECT_EQ(r.bytes, 0);
            EXPECT_TRUE(body_.empty());
            EXPECT_TRUE(server.RequestsFor("/pub/file.idx").empty()) << "no request is sent to an unverified server";
        }
    }
}

}  // namespace
}  // namespace nimbrel::test
