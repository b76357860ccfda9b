// The mirroring-stream and request-connection readers (see http_framing.h).
#include "zenfa/airplay/http_framing.h"

#include "zenfa/airplay/http_request.h"
#include "bytes/ByteReader.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

// ---- mirroring stream -------------------------------------------------------------------

namespace {

// Room for a payload of size bytes and the zero byte after it. The space grows at least
// twofold (up to the largest frame) so that a stream of slowly growing frames does not
// move it at every frame.
bool FitPayload(mirror_reader* reader, uint32_t size) {
  const uint32_t needed = size + 1;
  if (reader->frame && reader->frame_capacity >= needed) return true;
  const uint32_t capacity =
      std::max(needed, std::min<uint32_t>(reader->frame_capacity * 2, MIRROR_MAX_PAYLOAD + 1));
  // Nothing in it needs keeping: no realloc copy.
  std::free(reader->frame);
  reader->frame = static_cast<unsigned char*>(std::malloc(capacity));
  reader->frame_capacity = reader->frame ? capacity : 0;
  return reader->frame != nullptr;
}

}  // namespace

void mirror_reader_init(mirror_reader* reader) { std::memset(reader, 0, sizeof *reader); }

void mirror_reader_clear(mirror_reader* reader) {
  std::free(reader->frame);
  std::memset(reader, 0, sizeof *reader);
}

unsigned char* mirror_reader_space(mirror_reader* reader, uint32_t* wanted) {
  if (reader->payload_size == 0) {
    *wanted = MIRROR_HEADER_SIZE - reader->header_got;
    return reader->header + reader->header_got;
  }
  *wanted = reader->payload_size - reader->payload_got;
  return reader->frame + reader->payload_got;
}

int mirror_reader_in_payload(const mirror_reader* reader) { return reader->payload_size != 0; }

int mirror_reader_in_frame(const mirror_reader* reader) {
  return reader->payload_size != 0 || reader->header_got != 0;
}

int mirror_reader_commit(mirror_reader* reader, uint32_t count, mirror_frame* frame) {
  if (reader->payload_size == 0) {
    reader->header_got += std::min(count, MIRROR_HEADER_SIZE - reader->header_got);
    if (reader->header_got < MIRROR_HEADER_SIZE) return MIRROR_MORE;
    reader->header_got = 0;
    ByteReader header(reader->header, MIRROR_HEADER_SIZE);
    uint32_t size = header.Le32();
    uint8_t type = header.U8();
    if (size == 0) return MIRROR_SKIPPED;
    // Its payload would be read as headers from here on: nothing after it can be trusted.
    if (size > MIRROR_MAX_PAYLOAD) return MIRROR_TOO_LARGE;
    if (!FitPayload(reader, size)) return MIRROR_NO_MEMORY;
    reader->payload_size = size;
    reader->payload_type = type;
    reader->payload_got = 0;
    return MIRROR_MORE;
  }
  reader->payload_got += std::min(count, reader->payload_size - reader->payload_got);
  if (reader->payload_got < reader->payload_size) return MIRROR_MORE;
  // The configuration is handed on with one byte more than its payload: make it a zero.
  reader->frame[reader->payload_size] = 0;
  frame->type = reader->payload_type;
  frame->payload = reader->frame;
  frame->size = reader->payload_size;
  reader->payload_size = 0;
  reader->payload_got = 0;
  return MIRROR_FRAME;
}

int mirror_reader_feed(mirror_reader* reader, const unsigned char* bytes, size_t length, size_t* used,
                       mirror_frame* frame) {
  uint32_t wanted = 0;
  unsigned char* space = mirror_reader_space(reader, &wanted);
  uint32_t count = uint32_t(std::min<size_t>(wanted, length));
  if (count) std::memcpy(space, bytes, count);
  *used = count;
  return mirror_reader_commit(reader, count, frame);
}

// ---- request connections ---------------------------------------------------------------

namespace {

// Takes bytes of the interleaved frame being read; returns how many.
size_t TakeFrameBytes(request_reader* r, const unsigned char* bytes, size_t length) {
  if (r->head_got < INTERLEAVED_GAP) {
    size_t count = std::min<size_t>(INTERLEAVED_GAP - r->head_got, length);
    std::memmove(r->frame + r->head_got, bytes, count);
    r->head_got += uint32_t(count);
    if (r->head_got == INTERLEAVED_GAP) {
      ByteReader head(r->frame, INTERLEAVED_GAP);
      head.Skip(2);  // "$" and the channel
      r->data_length = head.Be16();
      r->data_got = 0;
    }
    return count;
  }
  size_t count = std::min<size_t>(r->data_length - r->data_got, length);
  // A commit hands back bytes that already lie in place.
  std::memmove(r->frame + INTERLEAVED_GAP + r->data_got, bytes, count);
  r->data_got += uint32_t(count);
  return count;
}

bool FrameComplete(const request_reader* r) {
  return r->head_got == INTERLEAVED_GAP && r->data_got == r->data_length;
}

int Process(request_reader* r, const unsigned char* bytes, size_t length) {
  size_t pos = 0;
  while (pos < length) {
    if (r->in_frame) {
      pos += TakeFrameBytes(r, bytes + pos, length - pos);
      if (FrameComplete(r)) {
        r->in_frame = 0;
        int answer = r->sink.frame(r->sink.context, r->frame[1], r->frame + INTERLEAVED_GAP, r->data_length);
        if (answer != REQUEST_GO_ON) return answer;
      }
      continue;
    }
    // Between requests (none begun, or one kept failed) a "$" starts an interleaved
    // frame; inside a request it is body text. Line ends between requests are skipped,
    // as the parser would skip them, so they do not count as a request begun.
    if (!r->request || http_request_failed(r->request)) {
      if (bytes[pos] == '$') {
        if (!r->frame) {
          r->frame = static_cast<unsigned char*>(std::malloc(INTERLEAVED_GAP + INTERLEAVED_MAX_DATA));
          if (!r->frame) return REQUEST_READER_NO_MEMORY;
        }
        r->in_frame = 1;
        r->head_got = 0;
        continue;
      }
      if (!r->request && (bytes[pos] == '\r' || bytes[pos] == '\n')) {
        ++pos;
        continue;
      }
    }
    if (!r->request) {
      r->request = http_request_create();
      if (!r->request) return REQUEST_READER_NO_MEMORY;
    }
    const char* text = reinterpret_cast<const char*>(bytes + pos);
    int count = int(std::min<size_t>(length - pos, INT_MAX));
    int used = http_request_feed(r->request, text, count);
    if (http_request_failed(r->request)) {
      int answer = r->sink.parse_error(r->sink.context, r->request, text, count);
      if (answer == REQUEST_START_FRESH) {
        http_request_free(r->request);
        r->request = nullptr;
      } else if (answer != REQUEST_KEEP_FAILED) {
        return answer;
      }
      return 0;
    }
    if (!http_request_done(r->request)) return 0;  // it took every byte
    http_request* done = r->request;
    r->request = nullptr;
    int answer = r->sink.request(r->sink.context, done);
    http_request_free(done);
    if (answer != REQUEST_GO_ON) return answer;
    pos += size_t(used);
  }
  return 0;
}

}  // namespace

void request_reader_init(request_reader* reader, const request_reader_sink* sink) {
  std::memset(reader, 0, sizeof *reader);
  reader->sink = *sink;
}

void request_reader_clear(request_reader* reader) {
  http_request_free(reader->request);
  reader->request = nullptr;
  reader->in_frame = 0;
  std::free(reader->frame);
  reader->frame = nullptr;
}

void request_reader_release_frame(request_reader* reader) {
  if (reader->in_frame) return;
  std::free(reader->frame);
  reader->frame = nullptr;
}

unsigned char* request_reader_space(request_reader* reader, uint32_t* wanted) {
  if (!reader->in_frame) {
    *wanted = REQUEST_FRAGMENT_SIZE;
    return reader->fragment;
  }
  if (reader->head_got < INTERLEAVED_GAP) {
    *wanted = INTERLEAVED_GAP - reader->head_got;
    return reader->frame + reader->head_got;
  }
  *wanted = reader->data_length - reader->data_got;
  return reader->frame + INTERLEAVED_GAP + reader->data_got;
}

int request_reader_in_frame(const request_reader* reader) { return reader->in_frame != 0; }

int request_reader_in_request(const request_reader* reader) {
  return reader->request && !http_request_failed(reader->request);
}

int request_reader_commit(request_reader* reader, uint32_t count) {
  uint32_t wanted = 0;
  unsigned char* space = request_reader_space(reader, &wanted);
  return Process(reader, space, std::min(count, wanted));
}

int request_reader_feed(request_reader* reader, const unsigned char* bytes, size_t length) {
  return Process(reader, bytes, length);
}
