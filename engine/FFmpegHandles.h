// Owners for FFmpeg's C handles: a handle lives in one of these from the
// moment it is allocated, so every early return frees it the way FFmpeg asks.
// The types are only declared here, so headers may hold the owners as members.
#pragma once

#include <memory>

struct AVAudioFifo;
struct AVBSFContext;
struct AVBufferRef;
struct AVCodecContext;
struct AVFilterGraph;
struct AVFormatContext;
struct AVFrame;
struct AVIOContext;
struct AVPacket;
struct SwrContext;
struct SwsContext;

namespace kst {

struct FFmpegDeleter {
  void operator()(AVAudioFifo* fifo) const;
  void operator()(AVBSFContext* bsf) const;
  void operator()(AVBufferRef* buffer) const;
  void operator()(AVCodecContext* codec) const;
  void operator()(AVFilterGraph* graph) const;
  // Does not close `pb`: a custom output is owned by its own AVIOContextPtr.
  void operator()(AVFormatContext* format) const;
  void operator()(AVFrame* frame) const;
  // Frees the context's buffer too (FFmpeg may have replaced the one it was given).
  void operator()(AVIOContext* io) const;
  void operator()(AVPacket* packet) const;
  void operator()(SwrContext* swr) const;
  void operator()(SwsContext* sws) const;
};

using AVAudioFifoPtr = std::unique_ptr<AVAudioFifo, FFmpegDeleter>;
using AVBSFContextPtr = std::unique_ptr<AVBSFContext, FFmpegDeleter>;
using AVBufferRefPtr = std::unique_ptr<AVBufferRef, FFmpegDeleter>;
using AVCodecContextPtr = std::unique_ptr<AVCodecContext, FFmpegDeleter>;
using AVFilterGraphPtr = std::unique_ptr<AVFilterGraph, FFmpegDeleter>;
using AVFormatContextPtr = std::unique_ptr<AVFormatContext, FFmpegDeleter>;
using AVFramePtr = std::unique_ptr<AVFrame, FFmpegDeleter>;
using AVIOContextPtr = std::unique_ptr<AVIOContext, FFmpegDeleter>;
using AVPacketPtr = std::unique_ptr<AVPacket, FFmpegDeleter>;
using SwrContextPtr = std::unique_ptr<SwrContext, FFmpegDeleter>;
using SwsContextPtr = std::unique_ptr<SwsContext, FFmpegDeleter>;

// A demuxer's context opened with avformat_open_input: closed, not just freed.
struct FFmpegInputCloser {
  void operator()(AVFormatContext* format) const;
};
using AVInputContextPtr = std::unique_ptr<AVFormatContext, FFmpegInputCloser>;

// A muxer's context writing a file it opened itself: the file is closed with it.
struct FFmpegFileOutputCloser {
  void operator()(AVFormatContext* format) const;
};
using AVFileOutputContextPtr = std::unique_ptr<AVFormatContext, FFmpegFileOutputCloser>;

}  // namespace kst
