#pragma once
// The framed protocol of the decoder's serve mode (`degrib -serve`), shared by the decoder and the
// viewer's decoder pool. All numbers are little-endian.
//
//   request: "DGRQ", u64 id, u32 argc, argc × (u32 length, bytes)   the command line's options
//   reply:   "DGRP", u64 id, i32 status, u32 parts, parts × (u32 name length, name, u64 length, bytes)
//
// Reply parts: "out" is what the command line would have printed (stdout and stderr); a frame
// request (-Frame) adds "meta" (the -Met text) and "values" (the float32 grid of -Data) when
// those succeeded. Files named by the options are written as on the command line.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace degrib::serve {

inline constexpr char kRequestMagic[4] = {'D', 'G', 'R', 'Q'};
inline constexpr char kReplyMagic[4] = {'D', 'G', 'R', 'P'};

struct Request {
    uint64_t id = 0;
    std::vector<std::string> args;
};

struct Reply {
    uint64_t id = 0;
    int32_t status = 0;
    std::vector<std::pair<std::string, std::string>> parts;
    const std::string* Part(const std::string& name) const {
        for (const auto& p : parts)
            if (p.first == name) return &p.second;
        return nullptr;
    }
};

namespace detail {
template <typename T>
void Put(std::string& out, T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    out.append(b, sizeof(T));
}
// Reads a T at `pos`; false when the buffer ends first.
template <typename T>
bool Get(const std::string& in, size_t& pos, T& v) {
    if (in.size() < pos || in.size() - pos < sizeof(T)) return false;
    std::memcpy(&v, in.data() + pos, sizeof(T));
    pos += sizeof(T);
    return true;
}
inline bool GetBytes(const std::string& in, size_t& pos, uint64_t n, std::string* v) {
    if (in.size() < pos || in.size() - pos < n) return false;
    if (v) v->assign(in.data() + pos, size_t(n));
    pos += size_t(n);
    return true;
}
}  // namespace detail

inline std::string EncodeRequest(const Request& r) {
    std::string out(kRequestMagic, 4);
    detail::Put<uint64_t>(out, r.id);
    detail::Put<uint32_t>(out, uint32_t(r.args.size()));
    for (const auto& a : r.args) {
        detail::Put<uint32_t>(out, uint32_t(a.size()));
        out += a;
    }
    return out;
}

// The reply's head; the parts follow with AppendPart.
inline std::string EncodeReplyHead(uint64_t id, int32_t status, uint32_t parts) {
    std::string out(kReplyMagic, 4);
    detail::Put<uint64_t>(out, id);
    detail::Put<int32_t>(out, status);
    detail::Put<uint32_t>(out, parts);
    return out;
}
inline void AppendPartHead(std::string& out, const std::string& name, uint64_t length) {
    detail::Put<uint32_t>(out, uint32_t(name.size()));
    out += name;
    detail::Put<uint64_t>(out, length);
}

// A whole reply in one buffer (small replies; the decoder streams large parts instead).
inline std::string EncodeReply(const Reply& r) {
    std::string out = EncodeReplyHead(r.id, r.status, uint32_t(r.parts.size()));
    for (const auto& [name, body] : r.parts) {
        AppendPartHead(out, name, body.size());
        out += body;
    }
    return out;
}

enum class Parse { Complete, NeedMore, Bad };

// Decoders of a buffer holding the start of the stream: Complete sets `used` to the frame's size.
inline Parse DecodeRequest(const std::string& in, Request* r, size_t* used) {
    size_t pos = 0;
    if (in.size() < 4) return Parse::NeedMore;
    if (std::memcmp(in.data(), kRequestMagic, 4) != 0) return Parse::Bad;
    pos = 4;
    uint32_t argc = 0;
    if (!detail::Get(in, pos, r->id) || !detail::Get(in, pos, argc)) return Parse::NeedMore;
    if (argc > 4096) return Parse::Bad;
    r->args.clear();
    for (uint32_t i = 0; i < argc; ++i) {
        uint32_t n = 0;
        std::string a;
        if (!detail::Get(in, pos, n)) return Parse::NeedMore;
        if (n > (1u << 20)) return Parse::Bad;
        if (!detail::GetBytes(in, pos, n, &a)) return Parse::NeedMore;
        r->args.push_back(std::move(a));
    }
    *used = pos;
    return Parse::Complete;
}

inline Parse DecodeReply(const std::string& in, Reply* r, size_t* used) {
    size_t pos = 0;
    if (in.size() < 4) return std::memcmp(in.data(), kReplyMagic, in.size()) == 0 ? Parse::NeedMore : Parse::Bad;
    if (std::memcmp(in.data(), kReplyMagic, 4) != 0) return Parse::Bad;
    pos = 4;
    uint32_t parts = 0;
    if (!detail::Get(in, pos, r->id) || !detail::Get(in, pos, r->status) || !detail::Get(in, pos, parts))
        return Parse::NeedMore;
    if (parts > 64) return Parse::Bad;
    r->parts.clear();
    for (uint32_t i = 0; i < parts; ++i) {
        uint32_t nameLen = 0;
        uint64_t len = 0;
        std::string name, body;
        if (!detail::Get(in, pos, nameLen)) return Parse::NeedMore;
        if (nameLen > 256) return Parse::Bad;
        if (!detail::GetBytes(in, pos, nameLen, &name) || !detail::Get(in, pos, len)) return Parse::NeedMore;
        if (len > (uint64_t(1) << 40)) return Parse::Bad;
        if (!detail::GetBytes(in, pos, len, &body)) return Parse::NeedMore;
        r->parts.emplace_back(std::move(name), std::move(body));
    }
    *used = pos;
    return Parse::Complete;
}

}  // namespace degrib::serve
