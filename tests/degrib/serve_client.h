#pragma once
// A minimal client of the decoder's serve mode for tests: one decoder child on a socket pair,
// requests sent and replies read whole.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "serve_protocol.h"

namespace nimbrel::test {

class ServeClient {
public:
    explicit ServeClient(const std::string& exe) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(sv[1], 0);
            dup2(sv[1], 1);
            execl(exe.c_str(), exe.c_str(), "-serve", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(sv[1]);
        fd_ = sv[0];
    }
    ~ServeClient() {
        if (fd_ >= 0) close(fd_);
        if (pid_ > 0) {
            int st = 0;
            waitpid(pid_, &st, 0);
        }
    }
    bool Ok() const { return fd_ >= 0 && pid_ > 0; }

    // Sends one request and reads its reply; false when the stream ended or broke first.
    bool Ask(const std::vector<std::string>& args, degrib::serve::Reply* reply) {
        degrib::serve::Request req{++id_, args};
        std::string frame = degrib::serve::EncodeRequest(req);
        size_t off = 0;
        while (off < frame.size()) {
            ssize_t n = send(fd_, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += size_t(n);
        }
        char buf[65536];
        for (;;) {
            size_t used = 0;
            auto p = degrib::serve::DecodeReply(buffer_, reply, &used);
            if (p == degrib::serve::Parse::Bad) return false;
            if (p == degrib::serve::Parse::Complete) {
                buffer_.erase(0, used);
                return reply->id == req.id;
            }
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) return false;
            buffer_.append(buf, size_t(n));
        }
    }
    pid_t Pid() const { return pid_; }

private:
    int fd_ = -1;
    pid_t pid_ = -1;
    uint64_t id_ = 0;
    std::string buffer_;
};

}  // namespace nimbrel::test
