// The loopback model server itself: the answers and the request log that other test suites
// rely on.
#include <fcntl.h>
#include <unistd.h>

#include "net/transfer.h"
#include "net_fixture.h"

namespace nimbrel::test {
namespace {

using LoopbackServerTest = NetTest;

struct Answer {
    TransferResult r;
    std::string body;
};

Answer Get(const std::string& url, const std::string& range = "", bool head = false) {
    // ctest runs the cases of this suite as parallel processes: each keeps its own answer file.
    std::string path = std::string(NIMBREL_TEST_TMP) + "/loopback_answer_" + std::to_string(::getpid()) + ".bin";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    CurlSession s;
    TransferRequest req;
    req.url = url;
    req.range = range;
    req.probeOnly = head;
    Answer a;
    a.r = s.Transfer(req, fd);
    ::close(fd);
    ReadFileText(path, a.body);
    ::unlink(path.c_str());
    return a;
}

TEST_F(LoopbackServerTest, AnswersRangesHeadAndMissingFilesAndLogsThem) {
    Answer a = Get(HttpUrl(), "10-19");
    EXPECT_EQ(a.r.status, 206);
    EXPECT_EQ(a.r.contentRange, "bytes 10-19/300000");
    EXPECT_EQ(a.body, Bytes(10, 19));
    a = Get(HttpUrl(), "299990-");
    EXPECT_EQ(a.r.contentRange, "bytes 299990-299999/300000");
    EXPECT_EQ(a.body, grib_.substr(299990));
    a = Get(HttpUrl(), "400000-400010");
    EXPECT_EQ(a.r.status, 416);
    a = Get(HttpUrl(), "", true);
    EXPECT_EQ(a.r.status, 200);
    EXPECT_TRUE(a.body.empty());
    a = Get(server_->Url("/pub/nothing"));
    EXPECT_EQ(a.r.status, 404);
    a = Get(server_->Url("/pub/../../../etc/passwd"));
    EXPECT_EQ(a.r.status, 404) << "the server never leaves its root";
    // A folder without its final "/" is redirected.
    a = Get(server_->Url("/pub/data/nccf/com/gfs/prod"));
    EXPECT_EQ(a.r.status, 200);
    EXPECT_NE(a.body.find("Parent Directory"), std::string::npos);

    auto reqs = server_->Requests();
    ASSERT_GE(reqs.size(), 5u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, UrlPath());
    EXPECT_EQ(reqs[0].range, "bytes=10-19");
    EXPECT_EQ(reqs[0].status, 206);
    EXPECT_EQ(reqs[3].method, "HEAD");
    ASSERT_TRUE(server_->ClearLog());
    EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(LoopbackServerTest, FaultsApplyByLongestPrefixAndCountDown) {
    ASSERT_TRUE(server_->SetFault("/pub/", "404"));
    ASSERT_TRUE(server_->SetFault(UrlPath(), "norange", "times=1"));
    EXPECT_EQ(Get(HttpUrl(), "0-9").r.status, 200) << "the longer prefix wins";
    EXPECT_EQ(Get(HttpUrl(), "0-9").r.status, 404) << "used up: the shorter prefix applies";
    EXPECT_EQ(Get(HttpUrl("other")).r.status, 404);
    ASSERT_TRUE(server_->ClearFaults());
    EXPECT_EQ(Get(HttpUrl(), "0-9").r.status, 206);
    ASSERT_TRUE(server_->SetFault(UrlPath(), "status", "code=503"));
    EXPECT_EQ(Get(HttpUrl()).r.status, 503);
    EXPECT_FALSE(server_->Command("no-such-command"));
    EXPECT_FALSE(server_->SetIndexStyle("/", "fancy"));
}

TEST_F(LoopbackServerTest, StopsPromptlyAndCanBeRestartedOnANewPort) {
    int port = server_->HttpPort();
    EXPECT_GT(port, 0);
    auto start = std::chrono::steady_clock::now();
    server_->Stop();
    EXPECT_FALSE(server_->Running());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_NE(Get(HttpUrl()).r.curlCode, 0) << "nothing listens after the stop";
    ASSERT_TRUE(server_->Start()) << server_->Error();
    EXPECT_EQ(Get(server_->Url(UrlPath()), "0-0").r.status, 206);
}

}  // namespace
}  // namespace nimbrel::test
