// Serve mode: the decoder stays running and answers framed requests (serve_protocol.h) on its
// standard input and output, so ecCodes' definitions and the parameter tables are loaded once.
//
// Each request runs exactly the command its options name; what that command prints (on stdout
// or stderr) is caught in a memory file and sent back as the reply's "out" part, so the texts are
// those of the command line byte for byte. Between requests stdout and stderr go nowhere: a
// library message can never break a frame of the protocol.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <new>
#include <string>

#include "commands.h"
#include "messages.h"
#include "serve_protocol.h"

namespace degrib {

namespace {

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// Reads what the memory file holds and empties it.
std::string TakeCaptured(int fd) {
    std::string text;
    off_t end = ::lseek(fd, 0, SEEK_END);
    if (end > 0) {
        text.resize(size_t(end));
        size_t got = 0;
        while (got < text.size()) {
            ssize_t n = ::pread(fd, text.data() + got, text.size() - got, off_t(got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += size_t(n);
        }
        text.resize(got);
    }
    if (::ftruncate(fd, 0) != 0) {
    }
    ::lseek(fd, 0, SEEK_SET);
    return text;
}

// Runs one request's command with stdout and stderr caught in `capture`.
serve::Reply Answer(const serve::Request& req, int capture, int quiet) {
    serve::Reply reply;
    reply.id = req.id;
    FrameOutput frame;
    bool isFrame = false;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(capture, STDOUT_FILENO);
    ::dup2(capture, STDERR_FILENO);
    Options opt;
    std::string error;
    if (!ParseArgs(req.args, &opt, &error)) {
        std::string text = "ERROR: " + error + "\r\n";
        std::fwrite(text.data(), 1, text.size(), stdout);
        reply.status = 1;
    } else {
        isFrame = opt.command == Command::Frame;
        try {
            reply.status = isFrame ? Frame(opt, &frame) : Run(opt);
        } catch (const std::bad_alloc&) {
            RemovePartialFile();
            std::fputs("ERROR: out of memory while decoding; the GRIB data are probably damaged.\r\n", stdout);
            reply.status = 1;
        } catch (const std::exception& e) {
            RemovePartialFile();
            std::string text = std::string("ERROR: decoding stopped: ") + e.what() + "\r\n";
            std::fwrite(text.data(), 1, text.size(), stdout);
            reply.status = 1;
        }
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(quiet, STDOUT_FILENO);
    ::dup2(quiet, STDERR_FILENO);
    // The watchdog guards one request: an idle decoder waits as long as it likes.
    ::alarm(0);
    reply.parts.emplace_back("out", TakeCaptured(capture));
    if (isFrame) {
        if (frame.haveMeta) reply.parts.emplace_back("meta", std::move(frame.metaText));
        if (frame.haveValues) reply.parts.emplace_back("values", std::move(frame.values));
    }
    return reply;
}

bool SendReply(int fd, const serve::Reply& reply) {
    std::string head = serve::EncodeReplyHead(reply.id, reply.status, uint32_t(reply.parts.size()));
    if (!WriteAll(fd, head.data(), head.size())) return false;
    for (const auto& [name, body] : reply.parts) {
        std::string ph;
        serve::AppendPartHead(ph, name, body.size());
        if (!WriteAll(fd, ph.data(), ph.size()) || !WriteAll(fd, body.data(), body.size())) return false;
    }
    return true;
}

}  // namespace

int Serve() {
    // The protocol keeps the original standard output; the command's own output is caught.
    const int protoIn = ::dup(STDIN_FILENO);
    const int protoOut = ::dup(STDOUT_FILENO);
    const int quiet = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const int capture = ::memfd_create("degrib-output", MFD_CLOEXEC);
    if (protoIn < 0 || protoOut < 0 || quiet < 0 || capture < 0) return 1;
    ::dup2(quiet, STDIN_FILENO);
    ::dup2(quiet, STDOUT_FILENO);
    ::dup2(quiet, STDERR_FILENO);
    std::string buffer;
    char chunk[65536];
    for (;;) {
        serve::Request req;
        size_t used = 0;
        serve::Parse p = serve::DecodeRequest(buffer, &req, &used);
        if (p == serve::Parse::Bad) return 2;
        if (p == serve::Parse::NeedMore) {
            ssize_t n = ::read(protoIn, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return 0;  // the viewer closed the stream: done
            buffer.append(chunk, size_t(n));
            continue;
        }
        buffer.erase(0, used);
        if (!SendReply(protoOut, Answer(req, capture, quiet))) return 0;
    }
}

}  // namespace degrib
