// The two wire framings the connection server reads, as readers that take bytes in any
// pieces and know nothing of sockets (so tests and fuzz targets drive them directly):
//
//  - the mirroring stream (servers of kind 1): frames of a 128-byte header (u32
//    little-endian payload size at 0, payload type at 4) and the payload;
//  - request connections (every other kind): HTTP/RTSP text requests, each fed to a
//    request object, and between requests interleaved frames: "$", channel, u16
//    big-endian length, data.
//
// Both readers hand out the place where the next bytes belong (space) and take the
// count written there (commit), so a socket read lands in the frame space with no copy
// and never takes a byte of the next frame; feed copies from a caller's buffer for
// callers that already hold the bytes.
//
// Each reader owns its frame space, so that a connection's partial frame waits in it
// while other connections are read. It is made when a frame first needs it: for the
// mirroring stream when a payload begins, as large as that payload and the zero byte
// after it (grown, never beyond MIRROR_MAX_PAYLOAD + 1, when a later payload is larger);
// for a request connection INTERLEAVED_GAP + INTERLEAVED_MAX_DATA bytes at its first
// interleaved frame. It is kept for the next frames and freed by the clear functions (and,
// between frames, by request_reader_release_frame).
//
// Threads: a reader belongs to one connection and is used on one thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct http_request;

#define MIRROR_HEADER_SIZE 128
// The largest payload a mirroring frame may announce.
#define MIRROR_MAX_PAYLOAD (4 * 1024 * 1024)
// The largest interleaved frame's data and the bytes before it in the frame space.
#define INTERLEAVED_MAX_DATA 65535
#define INTERLEAVED_GAP 4
// A text fragment: at most this many bytes are taken from a connection at once.
#define REQUEST_FRAGMENT_SIZE 1024

// ---- mirroring stream -------------------------------------------------------------------

enum {
  MIRROR_NO_MEMORY = -2,  // no frame space could be made for the payload announced
  MIRROR_TOO_LARGE = -1,  // a header announced more than MIRROR_MAX_PAYLOAD: framing is lost
  MIRROR_MORE = 0,        // the header or payload needs more bytes
  MIRROR_FRAME = 1,       // a frame is complete
  MIRROR_SKIPPED = 2,     // a header announcing no payload was dropped
};

struct mirror_frame {
  uint8_t type;            // 0 video frame, 1 codec configuration, others unknown
  unsigned char* payload;  // in the reader's frame space, a zero byte after it
  uint32_t size;
};

struct mirror_reader {
  unsigned char* frame;     // the frame space (owned), or null before the first payload
  uint32_t frame_capacity;  // its size in bytes
  unsigned char header[MIRROR_HEADER_SIZE];
  uint32_t header_got;
  uint32_t payload_size;  // 0 while a header is read
  uint32_t payload_got;
  uint8_t payload_type;
};

void mirror_reader_init(mirror_reader* reader);
// Frees the frame space; the reader may be initialised again.
void mirror_reader_clear(mirror_reader* reader);
// Where the next bytes of the stream go, and how many the header or payload being read
// still needs.
unsigned char* mirror_reader_space(mirror_reader* reader, uint32_t* wanted);
// 1 while a payload is being read (its header is complete).
int mirror_reader_in_payload(const mirror_reader* reader);
// 1 while a frame has begun and is not complete (part of a header, or a payload).
int mirror_reader_in_frame(const mirror_reader* reader);
// Takes count bytes written at the space (at most what it wanted). On MIRROR_FRAME,
// *frame describes the frame until the next call.
int mirror_reader_commit(mirror_reader* reader, uint32_t count, mirror_frame* frame);
// Copies bytes in up to the end of the current header or payload: *used tells how many
// were taken; the result is that of the commit. Call again with the rest.
int mirror_reader_feed(mirror_reader* reader, const unsigned char* bytes, size_t length, size_t* used,
                       mirror_frame* frame);

// ---- request connections ---------------------------------------------------------------

// Answers of the sink's calls; commit and feed return 0, REQUEST_CLOSE or
// REQUEST_READER_NO_MEMORY.
enum {
  REQUEST_READER_NO_MEMORY = -1,  // no request object could be made
  REQUEST_GO_ON = 0,              // frame, request: read on
  REQUEST_KEEP_FAILED = 0,        // parse_error: the failed request stays, later text fails again
  REQUEST_START_FRESH = 1,        // parse_error: the request is dropped, the next text starts anew
  REQUEST_CLOSE = 2,              // any call: stop reading, the connection is to be closed
};

struct request_reader_sink {
  void* context;
  // A whole interleaved frame: data (length bytes) lies INTERLEAVED_GAP bytes into the
  // frame space, and those bytes before it hold the frame's own header.
  int (*frame)(void* context, int channel, unsigned char* data, uint32_t length);
  // A complete request; the reader frees it when this returns.
  int (*request)(void* context, http_request* request);
  // The request failed on fragment (length bytes: the text fed to it from this piece,
  // whose rest is dropped).
  int (*parse_error)(void* context, http_request* request, const char* fragment, int length);
};

struct request_reader {
  request_reader_sink sink;
  unsigned char* frame;  // INTERLEAVED_GAP + INTERLEAVED_MAX_DATA bytes (owned), or null before the first frame
  http_request* request;  // the request being filled (or kept failed), or null
  unsigned char fragment[REQUEST_FRAGMENT_SIZE];
  uint32_t in_frame;      // an interleaved frame is being read
  uint32_t head_got;      // bytes of its 4-byte header in frame[0..3]
  uint32_t data_length;
  uint32_t data_got;
};

void request_reader_init(request_reader* reader, const request_reader_sink* sink);
// Frees the request being filled and the frame space; the reader may be initialised again.
void request_reader_clear(request_reader* reader);
// Frees the frame space unless an interleaved frame is being read in it, so that a
// connection that has gone quiet holds none; the next frame makes it again.
void request_reader_release_frame(request_reader* reader);
// Where the next bytes go and how many are wanted: inside an interleaved frame the rest
// of its header or data (in place in the frame space), else a text fragment.
unsigned char* request_reader_space(request_reader* reader, uint32_t* wanted);
// 1 while an interleaved frame is incomplete.
int request_reader_in_frame(const request_reader* reader);
// 1 while a request has taken text but is neither complete nor failed.
int request_reader_in_request(const request_reader* reader);
// Takes count bytes written at the space.
int request_reader_commit(request_reader* reader, uint32_t count);
// Takes bytes from a caller's buffer, all of them unless reading stops.
int request_reader_feed(request_reader* reader, const unsigned char* bytes, size_t length);
