// The handlers of the RAOP server's requests: pairing, the RTSP methods of a session and
// the two information requests. The dispatcher hands each one a 200 response in
// *response; a handler that refuses the request replaces it with an error response, and
// one that wants the connection closed after its answer marks the response. Handlers with
// a body return it in *body (malloc'd; the dispatcher sends and frees it) and *length.
//
// Threads: the RAOP connection server's thread, one request at a time per connection.
#pragma once

struct http_request;
struct http_response;
struct raop_conn_t;

void raop_handle_pair_setup(raop_conn_t* conn, http_request* request, http_response** response, char** body,
                            int* length);
void raop_handle_pair_verify(raop_conn_t* conn, http_request* request, http_response** response, char** body,
                             int* length);
void raop_handle_info(raop_conn_t* conn, http_request* request, http_response** response, char** body, int* length);
void raop_handle_stream_xml(raop_conn_t* conn, http_request* request, http_response** response, char** body,
                            int* length);
void raop_handle_announce(raop_conn_t* conn, http_request* request, http_response** response);
void raop_handle_setup(raop_conn_t* conn, http_request* request, http_response** response, char** body,
                       int* length);
void raop_handle_record(raop_conn_t* conn, http_request* request, http_response** response);
void raop_handle_flush(raop_conn_t* conn, http_request* request, http_response** response);
void raop_handle_teardown(raop_conn_t* conn, http_request* request, http_response** response);
void raop_handle_get_parameter(raop_conn_t* conn, http_request* request, http_response** response, char** body,
                               int* length);
void raop_handle_set_parameter(raop_conn_t* conn, http_request* request, http_response** response);
