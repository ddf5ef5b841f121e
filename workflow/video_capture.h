#pragma once
// Recording the map as a video: MPEG-4 Part 2 in an .mp4 or .avi file at 30 frames a second,
// encoded by Debian's libavformat/libavcodec/libswscale on an encoder thread.
//
// Frames come from render-target read-back (the UI thread copies each drawn frame into an
// owned buffer and hands it over); nothing is grabbed from the screen. Output frame n is the
// latest frame drawn by n/30 s of recording time, pauses excluded; while the idle map draws
// nothing the last frame repeats (Tick). The file is written to a temporary name and renamed
// when the trailer is written.
//
//   TVideoCapture cap;
//   cap.Start(path, w, h, quality, stamp, now, &err);  // UI thread
//   cap.FrameDrawn(pixels, now);                         // after each drawn frame (not paused)
//   cap.Tick(now);                                       // from a timer: repeats while idle
//   cap.Pause(now); cap.Resume(now);
//   cap.Stop(now, &err);                                 // joins the encoder, finishes the file
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "render/image_files.h"

namespace nimbrel {

constexpr int kVideoFps = 30;

using TVideoPixels = std::shared_ptr<const std::vector<uint32_t>>;  // ARGB, rows top-down

// The libav side: one file, frames written in order (pts 0, 1, 2, … at 1/30 s).
class TVideoEncoder {
public:
    TVideoEncoder();
    ~TVideoEncoder();
    TVideoEncoder(const TVideoEncoder&) = delete;
    TVideoEncoder& operator=(const TVideoEncoder&) = delete;

    // quality: the MPEG-4 quantiser 1 (best) … 31. The container follows the extension
    // (.mp4 or .avi). "title" and "comment" metadata carry the stamp. False with the reason.
    bool Open(const std::string& path, int width, int height, int quality,
              const TImageStamp* stamp, std::string* error);
    bool Write(const uint32_t* argb, std::string* error);
    // Flushes the encoder, writes the trailer and renames the file into place.
    bool Finish(std::string* error);
    // Drops an unfinished file.
    void Abort();
    int64_t FramesWritten() const { return next_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int64_t next_ = 0;
};

class TVideoCapture {
public:
    TVideoCapture() = default;
    ~TVideoCapture();
    TVideoCapture(const TVideoCapture&) = delete;
    TVideoCapture& operator=(const TVideoCapture&) = delete;

    bool Start(const std::string& path, int width, int height, int quality,
               const TImageStamp* stamp, int64_t now, std::string* error);
    // A frame drawn at `now` (render clock, ms). Ignored while paused or not recording.
    void FrameDrawn(std::vector<uint32_t> argb, int64_t now);
    // Emits the output frames due by `now` (the last frame repeats while nothing is drawn).
    void Tick(int64_t now);
    void Pause(int64_t now);
    void Resume(int64_t now);
    // Ends the recording at `now`: the frames due are emitted, the encoder thread finishes the
    // file and is joined. False with the reason (an encoder error during the recording too).
    bool Stop(int64_t now, std::string* error);

    bool Recording() const { return recording_; }
    bool Paused() const { return paused_; }
    int Width() const { return width_; }
    int Height() const { return height_; }
    // Output frames handed to the encoder so far.
    int64_t FramesQueued() const { return emitted_; }
    // Recording time (ms) at `now`, pauses excluded.
    int64_t RecordingTime(int64_t now) const;

private:
    void EmitUntil(int64_t now);
    void EncoderLoop();

    bool recording_ = false, paused_ = false;
    int width_ = 0, height_ = 0;
    int64_t start_ = 0, pausedTotal_ = 0, pauseStart_ = 0;
    int64_t emitted_ = 0;
    TVideoPixels latest_;

    // Encoder thread and its queue (nullptr = end of input).
    TVideoEncoder encoder_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<TVideoPixels> queue_;
    bool endOfInput_ = false;
    std::string encoderError_;  // guarded by mu_
};

}  // namespace nimbrel
