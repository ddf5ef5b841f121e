// A stand-in for `degrib -serve` in the decoder pool's tests. It speaks the serve protocol and
// misbehaves on request: the first option of a request (or its file name) says how.
//   pid            answers with its own process id in "out"
//   crash-midway   starts a reply with a values part, sends part of it and dies
//   die            dies without a word
//   hang           never answers
//   stale          answers with another request's id
//   anything else  answers "ok" with four float values
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "serve_protocol.h"

namespace {

void WriteAll(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = write(1, s.data() + off, s.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) _exit(0);
        off += size_t(n);
    }
}

void Reply(uint64_t id, const std::string& out, const std::string& values) {
    degrib::serve::Reply r;
    r.id = id;
    r.parts.emplace_back("out", out);
    if (!values.empty()) r.parts.emplace_back("values", values);
    WriteAll(degrib::serve::EncodeReply(r));
}

}  // namespace

int main() {
    namespace serve = degrib::serve;
    std::string buffer;
    char chunk[4096];
    for (;;) {
        serve::Request req;
        size_t used = 0;
        serve::Parse p = serve::DecodeRequest(buffer, &req, &used);
        if (p == serve::Parse::Bad) return 2;
        if (p == serve::Parse::NeedMore) {
            ssize_t n = read(0, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return 0;
            buffer.append(chunk, size_t(n));
            continue;
        }
        buffer.erase(0, used);
        const std::string what = req.args.empty() ? std::string() : req.args[0];
        auto is = [&](const char* word) { return what.find(word) != std::string::npos; };
        if (is("crash-midway")) {
            std::string r = serve::EncodeReplyHead(req.id, 0, 1);
            serve::AppendPartHead(r, "values", 4000);
            r += std::string(100, '\x01');
            WriteAll(r);
            _exit(3);
        }
        if (is("die")) _exit(4);
        if (is("hang")) {
            for (;;) pause();
        }
        if (is("stale")) {
            Reply(req.id + 1000, "stale", {});
            continue;
        }
        if (is("pid")) {
            Reply(req.id, std::to_string(getpid()), {});
            continue;
        }
        const float v[4] = {1.5f, 2.5f, 3.5f, 4.5f};
        Reply(req.id, "ok", std::string(reinterpret_cast<const char*>(v), sizeof v));
    }
}
