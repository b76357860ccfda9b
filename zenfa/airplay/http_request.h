// One HTTP or RTSP request, collected from the fragments a connection delivers, and the
// text of one reply. The request handlers of the receiver stack read requests and fill
// responses only through these functions.
//
// Threads: both objects belong to one connection and are used on its server's thread.
#pragma once

#include <cstddef>
#include <cstdint>

// The largest request body accepted; a larger one fails the request.
#define HTTP_REQUEST_MAX_BODY (4 * 1024 * 1024)
// The most headers a request may carry (no sender sends a tenth of it); one more fails
// the request.
#define HTTP_REQUEST_MAX_HEADERS 100

struct http_request;
struct http_response;

// ---- request -------------------------------------------------------------------------
// An empty request, or null without memory.
http_request* http_request_create();
// Parses the next fragment of the connection's bytes. Returns how many of them belong
// to this request: fewer than length once the request is complete (the rest begins the
// next request or an interleaved "$" frame) or when it failed at that byte. A request
// that is complete or failed takes nothing more.
int http_request_feed(http_request* request, const char* bytes, int length);
// The count the last http_request_feed returned.
int http_request_consumed(const http_request* request);
int http_request_done(const http_request* request);
int http_request_failed(const http_request* request);
// 1 when the request failed for carrying more than HTTP_REQUEST_MAX_HEADERS headers.
int http_request_too_many_headers(const http_request* request);
// The parser's error name ("HPE_OK" while there is none).
const char* http_request_error_name(const http_request* request);
// Why the request failed, in words: the request object's own reason (body too large,
// no memory) or the parser's description of its error.
const char* http_request_error_description(const http_request* request);
// Method text, null before the request is complete.
const char* http_request_method(const http_request* request);
// Request target, null when none arrived.
const char* http_request_uri(const http_request* request);
// Value of the first header named exactly name (case-sensitive), else null.
const char* http_request_header(const http_request* request, const char* name);
// The same, with names compared without regard to case.
const char* http_request_header_nocase(const http_request* request, const char* name);
// How many headers the request carries, and the name and value of header `index` in the
// order they came (a value that never came is empty). Out of range gives two nulls.
int http_request_header_count(const http_request* request);
void http_request_header_at(const http_request* request, int index, const char** name, const char** value);
// Body bytes (null when none) and their count. A zero byte follows them (not counted),
// so a text body may be read as a C string.
const char* http_request_body(const http_request* request, int* length);
// Writes every header as "name:value" and a line feed to the standard error stream.
void http_request_print_headers(const http_request* request);
// The same, with the value of the header named exactly `hidden` (credentials) left out.
void http_request_print_headers_except(const http_request* request, const char* hidden);
void http_request_free(http_request* request);

// ---- response ------------------------------------------------------------------------
// A response whose text begins with the status line: protocol ("HTTP/1.1", "RTSP/1.0"),
// code and message. Null without memory.
http_response* http_response_create(const char* protocol, int code, const char* message);
// Appends "name: value" and CR LF; ignored once the response is ended.
void http_response_header(http_response* response, const char* name, const char* value);
// Ends the headers: with a body (length at least 1), "Content-Length", a blank line and
// the body; otherwise the blank line alone.
void http_response_end(http_response* response, const char* body, int length);
void http_response_close_after(http_response* response, int flag);
// 1 when the connection is to be closed after this response is sent.
int http_response_closes(const http_response* response);
// The bytes to send and their count. A zero byte follows them (not counted). Null with
// length 0 when memory ran out while the text was built: nothing is better than a
// truncated reply.
const char* http_response_bytes(const http_response* response, int* length);
void http_response_free(http_response* response);
