#pragma once
// Decodes a video file again through libavformat/libavcodec: the codec, size and duration the
// container declares, its "title" and "comment" metadata, and the centre pixel (ARGB) of every
// decoded frame.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <string>
#include <vector>

namespace nimbrel::test {

struct Decoded {
    bool ok = false;
    std::string error;
    AVCodecID codec = AV_CODEC_ID_NONE;
    int width = 0, height = 0;
    double duration = 0;                // seconds, from the container
    std::vector<uint32_t> centre;       // ARGB of each decoded frame's centre pixel
    std::string title, comment;
};

inline Decoded Decode(const std::string& path) {
    Decoded d;
    AVFormatContext* fc = nullptr;
    if (avformat_open_input(&fc, path.c_str(), nullptr, nullptr) < 0) {
        d.error = "cannot open " + path;
        return d;
    }
    avformat_find_stream_info(fc, nullptr);
    int si = av_find_best_stream(fc, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (si < 0) {
        d.error = "no video stream";
        avformat_close_input(&fc);
        return d;
    }
    AVStream* st = fc->streams[si];
    d.codec = st->codecpar->codec_id;
    d.width = st->codecpar->width;
    d.height = st->codecpar->height;
    if (fc->duration > 0) d.duration = fc->duration / double(AV_TIME_BASE);
    if (auto* e = av_dict_get(fc->metadata, "title", nullptr, 0)) d.title = e->value;
    if (auto* e = av_dict_get(fc->metadata, "comment", nullptr, 0)) d.comment = e->value;
    const AVCodec* codec = avcodec_find_decoder(d.codec);
    AVCodecContext* cc = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(cc, st->codecpar);
    avcodec_open2(cc, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* fr = av_frame_alloc();
    SwsContext* sws = nullptr;
    std::vector<uint32_t> rgb(size_t(d.width) * d.height);
    auto take = [&] {
        while (avcodec_receive_frame(cc, fr) == 0) {
            sws = sws_getCachedContext(sws, fr->width, fr->height, AVPixelFormat(fr->format), d.width,
                                       d.height, AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr);
            uint8_t* dst[1] = {reinterpret_cast<uint8_t*>(rgb.data())};
            int stride[1] = {d.width * 4};
            sws_scale(sws, fr->data, fr->linesize, 0, fr->height, dst, stride);
            d.centre.push_back(rgb[size_t(d.height / 2) * d.width + d.width / 2]);
        }
    };
    while (av_read_frame(fc, pkt) >= 0) {
        if (pkt->stream_index == si) {
            avcodec_send_packet(cc, pkt);
            take();
        }
        av_packet_unref(pkt);
    }
    avcodec_send_packet(cc, nullptr);
    take();
    sws_freeContext(sws);
    av_frame_free(&fr);
    av_packet_free(&pkt);
    avcodec_free_context(&cc);
    avformat_close_input(&fc);
    d.ok = true;
    return d;
}

}  // namespace nimbrel::test
