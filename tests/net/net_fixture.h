#pragma once
// Shared set-up of the download engine tests: a served tree, the loopback model server, the
// program paths in a scratch folder, a manual UI dispatcher and an engine pointed at loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/dispatcher.h"
#include "common/files.h"
#include "common/paths.h"
#include "loopback_server.h"
#include "net/download.h"
#include "test_support.h"

namespace nimbrel::test {

// Deterministic, position-dependent bytes, so a shifted or mixed range shows.
inline std::string PatternBytes(size_t n, uint32_t start = 1) {
    std::string s(n, '\0');
    uint32_t x = start * 2654435761u + 12345u;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>((x >> 16) & 0xff);
    }
    return s;
}

// A file of GRIB2-shaped messages of msgSize bytes each ("GRIB", edition 2, the length, pattern
// bytes, "7777"): whole-file downloads check that shape before they are cached.
inline std::string GribShapedBytes(size_t n, size_t msgSize = 100000) {
    std::string s = PatternBytes(n);
    for (size_t at = 0; at + 20 <= n; at += msgSize) {
        const size_t len = std::min(msgSize, n - at);
        s.replace(at, 4, "GRIB");
        s[at + 4] = s[at + 5] = s[at + 6] = 0;
        s[at + 7] = 2;
        for (int i = 0; i < 8; ++i) s[at + 8 + i] = static_cast<char>((uint64_t(len) >> (8 * (7 - i))) & 0xff);
        s.replace(at + len - 4, 4, "7777");
    }
    return s;
}

inline std::string ReadAll(const std::string& path) {
    std::string s;
    ReadFileText(path, s);
    return s;
}

// Files in a folder (recursive) whose names contain needle.
inline std::vector<std::string> FilesContaining(const std::string& dir, const std::string& needle) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file() && e.path().filename().string().find(needle) != std::string::npos)
            out.push_back(e.path().string());
    return out;
}

class NetTest : public ::testing::Test {
protected:
    static constexpr const char* kRunDir = "/pub/data/nccf/com/gfs/prod/gfs.20140318/";
    static constexpr const char* kGrib = "gfs.t00z.pgrb2.0p25.f006";

    // Options of one test; override before SetUp runs.
    virtual bool WithFtp() const { return false; }

    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        scratch_ = ScratchDir(std::string("net_") + info->test_suite_name() + "_" + info->name());
        root_ = scratch_ + "root";
        ForceDirectories(root_ + kRunDir);
        ForceDirectories(root_ + "/pub/data/nccf/com/gfs/prod/gfs.20140317");
        grib_ = GribShapedBytes(300000);
        ASSERT_TRUE(WriteFileAtomic(root_ + kRunDir + kGrib, grib_));
        ASSERT_TRUE(WriteFileAtomic(root_ + kRunDir + kGrib + std::string(".idx"), std::string("1:0:d=2014031800:HGT:10 mb:6 hour fcst:\n")));
        SetPaths(ComputePaths(scratch_ + "bin", scratch_ + "appdata", scratch_ + "common"));
        ForceDirectories(DownloadDir());
        SetUiDispatcher(&ui_);
        LoopbackServer::Options o;
        o.ftp = WithFtp();
        server_ = std::make_unique<LoopbackServer>(root_, o);
        ASSERT_TRUE(server_->Start()) << server_->Error();
        cfg_.nomadsServer = server_->HttpHost();
        cfg_.nomadsScheme = "http";  // the loopback server speaks plain HTTP
        cfg_.hrrrMirrorHost = server_->HttpHost();
        // Without FTP the "FTP server" is the HTTP host, so its data tree is served over HTTP.
        cfg_.ftpServer = WithFtp() ? server_->FtpHost() : server_->HttpHost();
        cfg_.networkLogEnabled = true;
        cfg_.httpTimeoutMs = 1000;
        cfg_.firstAttemptTimeoutMs = 400;
        cfg_.connectTimeoutMs = 2000;
        cfg_.ftpResponseTimeoutMs = 5000;
        engine_ = std::make_unique<DownloadEngine>(cfg_);
    }

    void TearDown() override {
        if (engine_) engine_->Shutdown();
        engine_.reset();
        ui_.RunPending();
        if (server_) server_->Stop();
        SetUiDispatcher(nullptr);
    }

    void Reconfigure() { engine_->SetConfig(cfg_); }

    std::string HttpUrl(const std::string& name = kGrib) const { return server_->Url(std::string(kRunDir) + name); }
    std::string FtpUrl(const std::string& name = kGrib) const { return server_->FtpUrl(std::string(kRunDir) + name); }
    std::string UrlPath(const std::string& name = kGrib) const { return std::string(kRunDir) + name; }
    // Where the engine caches the data tree.
    std::string CacheBase(const std::string& name = kGrib) const {
        return DownloadDir() + "nomads/data/nccf/com/gfs/prod/gfs.20140318/" + name;
    }
    std::string Bytes(int64_t a, int64_t b) const { return grib_.substr(a, b - a + 1); }

    // Runs UI work until pred holds (or the time-out passes).
    bool WaitFor(const std::function<bool()>& pred, int ms = 5000) {
        return ui_.RunUntil(pred, std::chrono::milliseconds(ms));
    }
    // Runs UI work for a while (to see that nothing more happens).
    void Pump(int ms) {
        ui_.RunUntil([] { return false; }, std::chrono::milliseconds(ms));
    }

    std::string scratch_, root_, grib_;
    ManualDispatcher ui_;
    std::unique_ptr<LoopbackServer> server_;
    NetConfig cfg_;
    std::unique_ptr<DownloadEngine> engine_;
};

}  // namespace nimbrel::test
