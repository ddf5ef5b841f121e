#include "workflow/video_capture.h"

#include <algorithm>
#include <cstdio>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "common/files.h"
#include "common/strings.h"

namespace nimbrel {

// ---------------------------------------------------------------- encoder

struct TVideoEncoder::Impl {
    AVFormatContext* oc = nullptr;
    AVCodecContext* ctx = nullptr;
    AVStream* st = nullptr;
    SwsContext* sws = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* pkt = nullptr;
    std::string path, temp;
    int width = 0, height = 0;
    bool headerWritten = false;

    ~Impl() { Release(); }
    void Release() {
        if (oc && oc->pb) avio_closep(&oc->pb);
        if (oc) avformat_free_context(oc);
        oc = nullptr;
        st = nullptr;
        avcodec_free_context(&ctx);
        sws_freeContext(sws);
        sws = nullptr;
        av_frame_free(&frame);
        av_packet_free(&pkt);
    }
    // Sends a frame (nullptr: flush) and writes every packet the encoder gives back.
    bool Encode(AVFrame* f, std::string* error) {
        int rc = avcodec_send_frame(ctx, f);
        if (rc < 0) return Fail(rc, "encoding a frame", error);
        for (;;) {
            rc = avcodec_receive_packet(ctx, pkt);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
            if (rc < 0) return Fail(rc, "encoding a frame", error);
            pkt->duration = 1;  // one frame at the codec's 1/30 s
            av_packet_rescale_ts(pkt, ctx->time_base, st->time_base);
            pkt->stream_index = st->index;
            rc = av_interleaved_write_frame(oc, pkt);
            if (rc < 0) return Fail(rc, "writing the video file", error);
        }
    }
    static bool Fail(int rc, const std::string& what, std::string* error) {
        if (error) {
            char buf[AV_ERROR_MAX_STRING_SIZE] = {};
            av_strerror(rc, buf, sizeof buf);
            *error = std::string("Video capture failed ") + what + ": " + buf;
        }
        return false;
    }
};

TVideoEncoder::TVideoEncoder() = default;
TVideoEncoder::~TVideoEncoder() { Abort(); }

bool TVideoEncoder::Open(const std::string& path, int width, int height, int quality,
                         const TImageStamp* stamp, std::string* error) {
    Abort();
    auto im = std::make_unique<Impl>();
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    if (width <= 0 || height <= 0 || (width & 1) || (height & 1))
        return fail("The video size " + std::to_string(width) + "x" + std::to_string(height) +
                    " is not a pair of even numbers.");
    const std::string ext = LowerCase(ExtractFileExt(path));
    if (ext != ".mp4" && ext != ".avi")
        return fail("The video file must end in .mp4 or .avi: " + path);
    im->path = path;
    im->temp = UniqueTempName(path);
    im->width = width;
    im->height = height;
    int rc = avformat_alloc_output_context2(&im->oc, nullptr, ext == ".mp4" ? "mp4" : "avi", path.c_str());
    if (rc < 0 || !im->oc) return Impl::Fail(rc, "preparing " + path, error);
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    if (!codec) return fail("This system's libavcodec has no MPEG-4 encoder.");
    im->st = avformat_new_stream(im->oc, nullptr);
    im->ctx = avcodec_alloc_context3(codec);
    if (!im->st || !im->ctx) return fail("Video capture failed: out of memory.");
    AVCodecContext* c = im->ctx;
    c->codec_id = AV_CODEC_ID_MPEG4;
    c->width = width;
    c->height = height;
    c->time_base = AVRational{1, kVideoFps};
    c->framerate = AVRational{kVideoFps, 1};
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->gop_size = 12;
    c->flags |= AV_CODEC_FLAG_QSCALE;
    c->global_quality = FF_QP2LAMBDA * std::clamp(quality, 1, 31);
    if (im->oc->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if ((rc = avcodec_open2(c, codec, nullptr)) < 0) return Impl::Fail(rc, "opening the MPEG-4 encoder", error);
    if ((rc = avcodec_parameters_from_context(im->st->codecpar, c)) < 0)
        return Impl::Fail(rc, "opening the MPEG-4 encoder", error);
    im->st->time_base = c->time_base;
    im->st->avg_frame_rate = c->framerate;
    if (stamp && !stamp->Empty()) {
        const TStampEntry& e = stamp->entries.front();
        std::string title = e.model + (e.product.empty() ? "" : " " + e.product);
        std::string comment;
        for (const std::string& l : stamp->Lines()) comment += (comment.empty() ? "" : "\n") + l;
        if (!stamp->version.empty()) comment += "\n" + stamp->version;
        av_dict_set(&im->oc->metadata, "title", title.c_str(), 0);
        av_dict_set(&im->oc->metadata, "comment", comment.c_str(), 0);
    }
    if (!stamp || stamp->version.empty())
        av_dict_set(&im->oc->metadata, "encoder_tool", ProgramVersionText().c_str(), 0);
    if ((rc = avio_open(&im->oc->pb, im->temp.c_str(), AVIO_FLAG_WRITE)) < 0)
        return Impl::Fail(rc, "creating " + path, error);
    if ((rc = avformat_write_header(im->oc, nullptr)) < 0) {
        std::remove(im->temp.c_str());
        return Impl::Fail(rc, "writing the file header of " + path, error);
    }
    im->headerWritten = true;
    im->sws = sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_YUV420P,
                             SWS_BILINEAR, nullptr, nullptr, nullptr);
    im->frame = av_frame_alloc();
    im->pkt = av_packet_alloc();
    if (!im->sws || !im->frame || !im->pkt) {
        std::remove(im->temp.c_str());
        return fail("Video capture failed: out of memory.");
    }
    im->frame->format = AV_PIX_FMT_YUV420P;
    im->frame->width = width;
    im->frame->height = height;
    if ((rc = av_frame_get_buffer(im->frame, 0)) < 0) {
        std::remove(im->temp.c_str());
        return Impl::Fail(rc, "allocating a frame", error);
    }
    impl_ = std::move(im);
    next_ = 0;
    return true;
}

bool TVideoEncoder::Write(const uint32_t* argb, std::string* error) {
    if (!impl_) {
        if (error) *error = "Video capture failed: no file is open.";
        return false;
    }
    Impl& im = *impl_;
    int rc = av_frame_make_writable(im.frame);
    if (rc < 0) return Impl::Fail(rc, "allocating a frame", error);
    // ARGB words in memory are B, G, R, A bytes.
    const uint8_t* src[1] = {reinterpret_cast<const uint8_t*>(argb)};
    const int stride[1] = {im.width * 4};
    sws_scale(im.sws, src, stride, 0, im.height, im.frame->data, im.frame->linesize);
    im.frame->pts = next_++;
    im.frame->quality = im.ctx->global_quality;
    return im.Encode(im.frame, error);
}

bool TVideoEncoder::Finish(std::string* error) {
    if (!impl_) return true;
    Impl& im = *impl_;
    bool ok = im.Encode(nullptr, error);
    int rc = av_write_trailer(im.oc);
    if (ok && rc < 0) ok = Impl::Fail(rc, "writing the end of the file", error);
    rc = avio_closep(&im.oc->pb);
    if (ok && rc < 0) ok = Impl::Fail(rc, "closing the file", error);
    if (ok && std::rename(im.temp.c_str(), im.path.c_str()) != 0) {
        if (error) *error = "Video capture failed: cannot write " + im.path;
        ok = false;
    }
    if (!ok) std::remove(im.temp.c_str());
    impl_.reset();
    return ok;
}

void TVideoEncoder::Abort() {
    if (!impl_) return;
    std::string temp = impl_->temp;
    impl_.reset();
    std::remove(temp.c_str());
}

// ---------------------------------------------------------------- capture timeline

TVideoCapture::~TVideoCapture() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            endOfInput_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    encoder_.Abort();
}

bool TVideoCapture::Start(const std::string& path, int width, int height, int quality,
                          const TImageStamp* stamp, int64_t now, std::string* error) {
    if (recording_) {
        if (error) *error = "A video capture is already running.";
        return false;
    }
    if (!encoder_.Open(path, width, height, quality, stamp, error)) return false;
    recording_ = true;
    paused_ = false;
    width_ = width;
    height_ = height;
    start_ = now;
    pausedTotal_ = 0;
    emitted_ = 0;
    latest_.reset();
    {
        std::lock_guard<std::mutex> lock(mu_);
        queue_.clear();
        endOfInput_ = false;
        encoderError_.clear();
    }
    thread_ = std::thread([this] { EncoderLoop(); });
    return true;
}

int64_t TVideoCapture::RecordingTime(int64_t now) const {
    if (!recording_) return 0;
    const int64_t paused = pausedTotal_ + (paused_ ? now - pauseStart_ : 0);
    return now - start_ - paused;
}

void TVideoCapture::EmitUntil(int64_t now) {
    if (!recording_ || !latest_) return;
    const int64_t t = RecordingTime(now);
    std::vector<TVideoPixels> due;
    // Frame n is due once its time n·1000/30 ms has begun.
    while (emitted_ * 1000 < t * kVideoFps) {
        due.push_back(latest_);
        ++emitted_;
    }
    if (due.empty()) return;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto& f : due) queue_.push_back(std::move(f));
    }
    cv_.notify_one();
}

void TVideoCapture::FrameDrawn(std::vector<uint32_t> argb, int64_t now) {
    if (!recording_ || paused_) return;
    if (argb.size() != size_t(width_) * size_t(height_)) return;
    EmitUntil(now);  // the frames due before this one show the previous picture
    const bool first = !latest_;
    latest_ = std::make_shared<const std::vector<uint32_t>>(std::move(argb));
    // Nothing was drawn before the first frame: the frames due so far, frame 0 included, show it.
    if (first) EmitUntil(now + 1);
}

void TVideoCapture::Tick(int64_t now) {
    if (!paused_) EmitUntil(now);
}

void TVideoCapture::Pause(int64_t now) {
    if (!recording_ || paused_) return;
    EmitUntil(now);
    paused_ = true;
    pauseStart_ = now;
}

void TVideoCapture::Resume(int64_t now) {
    if (!recording_ || !paused_) return;
    pausedTotal_ += now - pauseStart_;
    paused_ = false;
}

bool TVideoCapture::Stop(int64_t now, std::string* error) {
    if (!recording_) return true;
    if (!paused_) EmitUntil(now);
    {
        std::lock_guard<std::mutex> lock(mu_);
        endOfInput_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    recording_ = false;
    paused_ = false;
    latest_.reset();
    std::string why;
    {
        std::lock_guard<std::mutex> lock(mu_);
        why = encoderError_;
    }
    bool ok = why.empty();
    if (ok) {
        ok = encoder_.Finish(&why);
    } else {
        encoder_.Abort();
    }
    if (!ok && error) *error = why;
    return ok;
}

void TVideoCapture::EncoderLoop() {
    for (;;) {
        TVideoPixels f;
        {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [this] { return !queue_.empty() || endOfInput_; });
            if (queue_.empty()) return;  // end of input and nothing left
            f = std::move(queue_.front());
            queue_.pop_front();
            if (!encoderError_.empty()) continue;  // drain after a failure
        }
        std::string why;
        if (!encoder_.Write(f->data(), &why)) {
            std::lock_guard<std::mutex> lock(mu_);
            encoderError_ = why;
        }
    }
}

}  // namespace nimbrel
