// Video frames through FFmpeg: size and length of a video, and the capture of
// frames at a fixed time step into JPEG files named by their frame time.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "vexa/cameras.h"

namespace {

// The deleters below take their pointer by value. The FFmpeg free functions that want a pointer to
// a pointer therefore clear only that copy, which is enough because unique_ptr drops its own.
struct FormatCloser {
    void operator()(AVFormatContext *f) const { avformat_close_input(&f); }
};
struct CodecFreer {
    void operator()(AVCodecContext *c) const { vexa_avcodec_close(c); }
};
struct FrameFreer {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct PacketFreer {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
struct ScalerFreer {
    void operator()(SwsContext *s) const { sws_freeContext(s); }
};

using Format = std::unique_ptr<AVFormatContext, FormatCloser>;
using Codec = std::unique_ptr<AVCodecContext, CodecFreer>;

// The container, its best video stream and an open decoder for it.
struct VideoInput {
    // Members are destroyed in reverse order, so the decoder is freed before the container is
    // closed.
    Format format;
    Codec decoder;
    int stream = -1;

    // On false, whatever was opened so far stays in the members and is released with the object.
    bool open(const char *path)
    {
        AVFormatContext *f = nullptr;
        // A failed avformat_open_input leaves nothing to close, so ownership is taken only after
        // it succeeds.
        if (!path || avformat_open_input(&f, path, nullptr, nullptr) < 0) return false;
        format.reset(f);
        if (avformat_find_stream_info(f, nullptr) < 0) return false;
        const AVCodec *codec = nullptr;
        stream = av_find_best_stream(f, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
        if (stream < 0 || !codec) return false;
        decoder.reset(avcodec_alloc_context3(codec));
        // The stream's parameters must be in the context before avcodec_open2, since many decoders
        // need the size and extra data from the container.
        if (!decoder || avcodec_parameters_to_context(decoder.get(), f->streams[stream]->codecpar) < 0) return false;
        return avcodec_open2(decoder.get(), codec, nullptr) == 0;
    }

    // Whole seconds, cut off rather than rounded: 12.9 s gives 12, and an unknown length gives 0.
    // Needs a successful open().
    int duration_seconds() const
    {
        return format->duration == AV_NOPTS_VALUE ? 0 : int(format->duration / AV_TIME_BASE);
    }
};

// Captures frames at the step; ends once the next capture time lies past the
// end time.
class FrameCapture {
public:
    // Keeps a reference to `in`, which must outlive the capture. File names are appended directly
    // to `folder`, so it has to end with a slash.
    FrameCapture(vexa_t *ctx, VideoInput &in, std::string folder, double start, double end, double step)
        : ctx_(ctx), in_(in), folder_(std::move(folder)), next_(start), end_(end), step_(step)
    {
    }

    // False once the capture is complete or cannot go on.
    bool take(const AVFrame *frame)
    {
        if (frame->best_effort_timestamp == AV_NOPTS_VALUE) return true;
        // Timestamps count in units of the stream's time base: 180000 at 1/90000 is 2.0 s.
        const double t = frame->best_effort_timestamp * av_q2d(in_.format->streams[in_.stream]->time_base);
        if (t < next_) return true;
        if (!scale(frame)) return false;
        char name[64];
        // Zero padding makes names sort by time up to 99999.999 s: 12.5 becomes 00012.500.jpg.
        std::snprintf(name, sizeof name, "%09.3f.jpg", t);
        const std::string path = folder_ + name;
        // A failed write is only reported; the capture goes on to the next due time.
        if (vexa_save_image(&image_, path.c_str()) != 1) std::fprintf(stderr, "cannot write %s\n", path.c_str());
        // Counts from the time of the frame taken, not from a fixed grid. With frames every 0.04 s
        // and a step of 0.1 from 0, images fall at 0, 0.12, 0.24 and 0.36.
        next_ = t + step_;
        if (next_ > end_) return false;
        std::printf("%.1f\n", t);
        vexa_step_prog(ctx_, nullptr);
        return true;
    }

    // Must succeed before the first take(): it creates the scaler, the buffer and the image size
    // that scale() relies on.
    bool ready()
    {
        const AVCodecContext *d = in_.decoder.get();
        if (d->width <= 0 || d->height <= 0) return false;
        // Source and target have the same size, so only the pixel format changes.
        scaler_.reset(sws_getContext(d->width, d->height, d->pix_fmt, d->width, d->height, AV_PIX_FMT_RGB24,
                                     SWS_BICUBIC, nullptr, nullptr, nullptr));
        if (!scaler_) return false;
        rgb_.resize(size_t(d->width) * d->height * 3);
        // The image points into rgb_, so resizing that vector later would leave it dangling. Rows
        // are packed without padding: 1920x1080 takes 6,220,800 bytes.
        image_ = Mat{d->width, d->height, 3, 1, int32_t(rgb_.size()), int32_t(rgb_.size()), rgb_.data()};
        return true;
    }

private:
    bool scale(const AVFrame *frame)
    {
        // A stream whose frame size changes midway is not captured further.
        if (frame->width != image_.width || frame->height != image_.height) return false;
        if (frame->format != in_.decoder->pix_fmt) {
            scaler_.reset(sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format), frame->width,
                                         frame->height, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr));
            if (!scaler_) return false;
            in_.decoder->pix_fmt = AVPixelFormat(frame->format);
        }
        // Packed RGB uses a single plane; the other entries stay empty.
        uint8_t *dst[4] = {rgb_.data(), nullptr, nullptr, nullptr};
        const int stride[4] = {image_.width * 3, 0, 0, 0};
        // sws_scale returns the number of rows written, so fewer than the full height counts as
        // failure.
        return sws_scale(scaler_.get(), frame->data, frame->linesize, 0, frame->height, dst, stride) == frame->height;
    }

    vexa_t *ctx_;
    VideoInput &in_;
    std::string folder_;
    // Earliest time, in seconds, at which a frame is captured again.
    double next_;
    double end_;
    double step_;
    std::unique_ptr<SwsContext, ScalerFreer> scaler_;
    std::vector<uint8_t> rgb_;
    Mat image_{};
};

// Hands every frame the decoder returns to the capture; false once the
// capture is complete.
bool drain(AVCodecContext *decoder, AVFrame *frame, FrameCapture &capture)
{
    // Any nonzero result ends the loop, be it a need for more input, the end of the stream or an
    // error; the caller then carries on reading.
    while (avcodec_receive_frame(decoder, frame) == 0) {
        const bool more = capture.take(frame);
        // Runs before `more` is checked, so the picture's buffers are released on both paths and
        // the frame can be reused.
        av_frame_unref(frame);
        if (!more) return false;
    }
    return true;
}

}  // namespace

extern "C" {

// Frees the whole context, not just the codec in it. Only the local pointer is cleared, so the
// caller's copy must not be used afterwards.
VEXA_API int vexa_avcodec_close(struct AVCodecContext *decoder)
{
    avcodec_free_context(&decoder);
    return 0;
}

// Each output may be null, and none is written when the video cannot be opened. The duration keeps
// its fraction, and is 0.0 if unknown.
VEXA_API int get_video_info(const char *path, int *width, int *height, double *duration)
{
    VideoInput in;
    if (!in.open(path)) return 0;
    if (width) *width = in.decoder->width;
    if (height) *height = in.decoder->height;
    if (duration) *duration = in.format->duration == AV_NOPTS_VALUE ? 0.0 : in.format->duration / 1e6;
    return 1;
}

VEXA_API void vexa_cut_video(vexa_t *ctx, const char *video, const char *folder, double start, double end,
                             double step)
{
    // Without a positive step or a time span there is nothing to capture.
    if (!folder || !(step > 0.0) || !(end >= start) || !std::isfinite(end - start)) return;
    std::string dir(folder);
    if (dir.empty() || dir.back() != '/') dir += '/';
    createdir(dir.c_str());

    VideoInput in;
    if (!in.open(video)) return;
    std::printf("video format\xEF\xBC\x9A%s\n", in.format->iformat ? in.format->iformat->name : "");
    std::printf("time span %d\n", in.duration_seconds());
    std::printf("pixel width and height %d,%d\n", in.decoder->width, in.decoder->height);

    // Both ends count: 0 to 10 at step 2 gives 6. This only sizes the progress display; the real
    // number of images depends on the frame times.
    const double count = std::floor((end - start) / step) + 1.0;
    // Clamped before the cast, because converting a double beyond the int32_t range is undefined.
    // From here on, each way out has to call vexa_end_prog.
    vexa_begin_prog(ctx, count > INT32_MAX ? INT32_MAX : int32_t(count), "Capturing frames form video...");
    FrameCapture capture(ctx, in, dir, start, end, step);
    std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
    if (!frame || !packet || !capture.ready()) {
        vexa_end_prog(ctx);
        return;
    }
    std::printf("Total period: %ds\n", in.duration_seconds());

    bool more = true;
    // Reads from the beginning of the file without seeking; frames before the start time are
    // decoded and then passed over in take().
    while (more && av_read_frame(in.format.get(), packet.get()) >= 0) {
        if (packet->stream_index == in.stream) {
            // A rejected packet is reported and skipped. Draining after each accepted one makes
            // room in the decoder for the next.
            if (avcodec_send_packet(in.decoder.get(), packet.get()) < 0)
                std::printf("decode error\n");
            else
                more = drain(in.decoder.get(), frame.get(), capture);
        }
        // Each packet read holds a reference, including those of other streams, and must be
        // released before the next read.
        av_packet_unref(packet.get());
    }
    // Frames the decoder still holds at the end of the stream.
    if (more && avcodec_send_packet(in.decoder.get(), nullptr) == 0) drain(in.decoder.get(), frame.get(), capture);
    vexa_end_prog(ctx);
}

}  // extern "C"
