/*
 * Ends each FFmpeg handle with the call that FFmpeg provides for its type, run by the unique_ptr
 * owners. An AVFormatContext has three endings, chosen by its owner's type: free alone, close an
 * opened input, or close the written file first. Calls that take the pointer's address null only
 * the by-value parameter here.
 */
#include "engine/FFmpegHandles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace kst {

void FFmpegDeleter::operator()(AVAudioFifo* fifo) const { av_audio_fifo_free(fifo); }
void FFmpegDeleter::operator()(AVBSFContext* bsf) const { av_bsf_free(&bsf); }
void FFmpegDeleter::operator()(AVBufferRef* buffer) const { av_buffer_unref(&buffer); }
void FFmpegDeleter::operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
void FFmpegDeleter::operator()(AVFilterGraph* graph) const { avfilter_graph_free(&graph); }
void FFmpegDeleter::operator()(AVFormatContext* format) const { avformat_free_context(format); }
void FFmpegDeleter::operator()(AVFrame* frame) const { av_frame_free(&frame); }
void FFmpegDeleter::operator()(AVIOContext* io) const {
  // avio_context_free releases the struct but not its buffer, which could no longer be reached
  // afterwards.
  if (io) av_freep(&io->buffer);
  avio_context_free(&io);
}
void FFmpegDeleter::operator()(AVPacket* packet) const { av_packet_free(&packet); }
void FFmpegDeleter::operator()(SwrContext* swr) const { swr_free(&swr); }
void FFmpegDeleter::operator()(SwsContext* sws) const { sws_freeContext(sws); }

void FFmpegInputCloser::operator()(AVFormatContext* format) const { avformat_close_input(&format); }

void FFmpegFileOutputCloser::operator()(AVFormatContext* format) const {
  if (!format) return;
  // pb is read from the context, so it is closed before the context goes. AVFMT_NOFILE formats
  // handle their own I/O.
  if (format->pb && !(format->oformat->flags & AVFMT_NOFILE)) avio_closep(&format->pb);
  avformat_free_context(format);
}

}  // namespace kst
