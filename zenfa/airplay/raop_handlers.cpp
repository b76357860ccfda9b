// The RAOP request handlers (see raop_handlers.h).
#include "zenfa/airplay/raop_handlers.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/base64.h>
}

#include "win32/windows.h"
#include "zenfa/airplay/dnssd.h"
#include "zenfa/airplay/http_parser.h"
#include "zenfa/airplay/http_request.h"
#include "zenfa/airplay/logger.h"
#include "zenfa/airplay/pairing.h"
#include "zenfa/airplay/plist.h"
#include "zenfa/airplay/raop.h"
#include "zenfa/airplay/raop_buffer.h"
#include "zenfa/airplay/raop_event.h"
#include "zenfa/airplay/raop_parse.h"
#include "zenfa/airplay/raop_rtp.h"
#include "zenfa/airplay/sdp.h"
#include "zenfa/airplay/sender_names.h"

namespace {

// SETUP and TEARDOWN compare the request's Content-Type with this text exactly (strcmp), so a type
// that carries any parameter after it takes the Transport path in SETUP and is ignored by
// TEARDOWN.
constexpr const char* kBinaryPlist = "application/x-apple-binary-plist";
// Sent by RECORD, GET_PARAMETER and SET_PARAMETER; the Transport form of SETUP answers "Connected"
// instead.
constexpr const char* kJackStatus = "connected; type=analog";
// SetupPlist compares a stream's audioFormat with these values for equality only: each picks one
// fixed rtpmap and fmtp pair, and any other value leaves both empty, so PlayableFormat fails and
// the stream is answered without ports.
constexpr uint64_t kFormatAlac = 0x40000;
constexpr uint64_t kFormatAacMain = 0x400000;
constexpr uint64_t kFormatAacEld = 0x1000000;
// Put before every property list built here; XmlToBinaryBody parses the text back, so head and
// body together must stay one well-formed document.
constexpr const char* kXmlHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\r\n"
    "<plist version=\"1.0\">\r\n";

// Every handler logs through the server's logger, so conn->raop must be set before any handler
// runs.
logger* Log(raop_conn_t* conn) { return conn->raop->log; }

// Replaces the answer by an error; the connection stays open unless `close` is set.
void Refuse(http_response** response, int code, const char* reason, bool close = false) {
  // The prepared answer is freed, so headers set on it before (the Content-Type of SetupPlist, for
  // one) do not reach the sender; the body pointer is left alone.
  http_response_free(*response);
  *response = http_response_create("RTSP/1.0", code, reason);
  // With close set the connection ends after this answer is sent.
  if (close) http_response_close_after(*response, 1);
}

// The status and headers already on the answer stay; only the close after sending is added.
void Disconnect(http_response** response) { http_response_close_after(*response, 1); }

// A malloc'd copy for the dispatcher to send and free.
void GiveBody(const void* data, size_t size, char** body, int* length) {
  *body = static_cast<char*>(std::malloc(size ? size : 1));
  if (!*body) return;
  std::memcpy(*body, data, size);
  *length = int(size);
}

// An XML property list converted to the binary form senders read.
bool XmlToBinaryBody(const std::string& xml, char** body, int* length) {
  plist_t root = nullptr;
  // A text that does not parse leaves root null and the call gives false, which the callers answer
  // with 500.
  plist_from_xml(xml.data(), uint32_t(xml.size()), &root);
  if (!root) return false;
  char* bin = nullptr;
  uint32_t size = 0;
  plist_to_bin(root, &bin, &size);
  plist_free(root);
  if (!bin) return false;
  // plist_to_bin's buffer is copied into malloc'd memory and released with its own free call,
  // because the dispatcher frees the body with free.
  GiveBody(bin, size, body, length);
  plist_to_bin_free(bin);
  return *body != nullptr;
}

// "IN IP4 a.b.c.d" for an IPv4 sender; empty for any other (no receiver can be made).
std::string RemoteText(const raop_conn_t* conn) {
  // Only a 4-byte address gives text; an IPv6 sender gets the empty text, which
  // raop_event_listener_create refuses.
  if (conn->head.remote_length != 4) return "";
  const unsigned char* a = conn->head.remote_address;
  char text[32];
  std::snprintf(text, sizeof text, "IN IP4 %u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  return text;
}

// Opens the event listener while the connection has no event port. False (logged) when it
// cannot be had.
bool OpenEventListener(raop_conn_t* conn, const std::string& remote) {
  // A nonzero port means a listener started earlier on this connection, so every later SETUP
  // reports that same port and no second listener is opened.
  if (conn->event_port != 0) return true;
  // Frees a listener left from an earlier attempt whose start failed (its port stayed 0); null is
  // ignored.
  raop_event_listener_destroy(conn->event_listener);
  conn->event_listener = raop_event_listener_create(Log(conn), remote.c_str());
  // The start writes conn->event_port only on success, so after a failure it stays 0 and the next
  // SETUP tries again.
  if (conn->event_listener && raop_event_listener_start(conn->event_listener, &conn->event_port) == 0) return true;
  logger_write(Log(conn), LOGGER_ERR, "Error initializing the audio decoder");
  return false;
}

// Whether the audio buffer can play a stream of this fmtp: AAC-ELD, or ALAC as 16-bit
// stereo at 44.1 kHz. The rest is answered and left silent.
bool PlayableFormat(const char* fmtp) {
  // PlayableFormat is called with "" as well (an unknown SETUP format), which fails the ALAC parse
  // at once for lack of numbers.
  if (!fmtp) return false;
  // A case-sensitive substring test: "96 mode=AAC-eld; constantDuration=480" passes here, while
  // "96 mode=AAC-main; constantDuration=1024" falls to the ALAC parse, whose first number token
  // "mode=AAC-main;" is not digits, so it is not played.
  if (std::strstr(fmtp, "AAC-eld")) return true;
  raop_alac_config config;
  // For example "96 352 0 16 40 10 14 2 255 0 0 44100" parses to 352 samples per frame, 16 bits, 2
  // channels and 44,100 Hz, which is playable.
  return raop_buffer_parse_alac_fmtp(fmtp, &config) && raop_buffer_alac_playable(config);
}

// A property-list body past the limits is answered 400 (logged); true when it was.
bool RefusedBody(raop_conn_t* conn, const char* method, const raop_setup_body& body, http_response** response) {
  // When the parse failed without a refusal text, the caller chooses the answer: SETUP sends an
  // empty body, TEARDOWN keeps its answer as it is.
  if (!body.refusal) return false;
  logger_write(Log(conn), LOGGER_ERR, "%s with %s: refused", method, body.refusal);
  Refuse(response, 400, "Bad Request");
  return true;
}

// The first media section that describes H.264 video, or -1.
int AnnouncedVideoSection(const sdp_t* sdp) {
  // The first match wins in section order, so a video section is found even after an audio
  // section.
  for (int i = 0; i < sdp_get_section_count(sdp); ++i)
    if (raop_announces_h264_video(sdp_get_section_media(sdp, i), sdp_get_section_rtpmap(sdp, i))) return i;
  return -1;
}

void ReplaceReceiver(raop_conn_t* conn, const std::string& remote, const char* rtpmap, const char* fmtp,
                     const unsigned char* key, const unsigned char* iv) {
  // The old receiver goes before the new one is made; when raop_rtp_create fails the connection is
  // left with none (null), which every caller checks.
  raop_rtp_destroy(conn->rtp);
  conn->rtp = raop_rtp_create(Log(conn), &conn->raop->callbacks, remote.c_str(), rtpmap, fmtp, key, iv);
}

}  // namespace

void raop_handle_pair_setup(raop_conn_t* conn, http_request* request, http_response** response, char** body,
                            int* length) {
  // A body whose size is reported as negative is handed on as zero bytes.
  int size = 0;
  const char* data = http_request_body(request, &size);
  unsigned char reply[32];
  pairing_setup(&conn->pairing, reinterpret_cast<const unsigned char*>(data), size_t(size > 0 ? size : 0), reply);
  http_response_header(*response, "Content-Type", "application/octet-stream");
  // The answer always carries the 32 bytes pairing_setup wrote into reply.
  GiveBody(reply, sizeof reply, body, length);
}

void raop_handle_pair_verify(raop_conn_t* conn, http_request* request, http_response** response, char** body,
                             int* length) {
  int size = 0;
  const char* data = http_request_body(request, &size);
  // Holds the longest answer the pairing code writes; reply_length tells how much of it to send.
  unsigned char reply[PAIRING_REPLY_SIZE];
  size_t reply_length = 0;
  switch (pairing_verify(&conn->pairing, reinterpret_cast<const unsigned char*>(data), size_t(size > 0 ? size : 0),
                         reply, &reply_length)) {
    case PAIRING_OK:
      http_response_header(*response, "Content-Type", "application/octet-stream");
      // A step that produces no reply bytes is answered 200 without a body.
      if (reply_length) GiveBody(reply, reply_length, body, length);
      break;
    case PAIRING_BAD_SIGNATURE:
      // The sender closes the connection; until then SETUP is refused on it.
      logger_write(Log(conn), LOGGER_WARNING, "pair-verify: the sender's signature does not verify");
      // Answered with a Connection: close header but not closed here; pairing_failed then makes
      // SetupPlist refuse every SETUP on this connection.
      http_response_header(*response, "Content-Type", "application/octet-stream");
      http_response_header(*response, "Connection", "close");
      break;
    case PAIRING_REFUSED:
      logger_write(Log(conn), LOGGER_WARNING, "pair-verify: refused a body of %d bytes", size);
      // A body of the wrong size or step gets 400 and the connection stays open.
      Refuse(response, 400, "Bad Request");
      break;
  }
}

void raop_handle_info(raop_conn_t* conn, http_request*, http_response** response, char** body, int* length) {
  raop_t* raop = conn->raop;
  unsigned char public_key[32], private_key[64];
  // Only the public key is sent, so the private half is wiped at once.
  dnssd_copy_device_keys(public_key, private_key);
  std::memset(private_key, 0, sizeof private_key);
  char pk[64];
  // 32 bytes encode to 44 base64 characters, which with the terminator fit the 64-byte buffer.
  av_base64_encode(pk, sizeof pk, public_key, sizeof public_key);
  char device_id[32];
  const unsigned char* h = raop->hwaddr;
  // The six stored hardware-address bytes in hex with colons, 17 characters, serve as both
  // deviceID and macAddress.
  std::snprintf(device_id, sizeof device_id, "%02X:%02X:%02X:%02X:%02X:%02X", h[0], h[1], h[2], h[3], h[4], h[5]);
  // The display size given to raop_start is reported twice below: as height and width and as
  // heightPixels and widthPixels.
  std::string w = std::to_string(raop->width), ht = std::to_string(raop->height);
  auto key = [](const char* k) { return std::string("<key>") + k + "</key>\r\n"; };
  auto integer = [](const std::string& v) { return "<integer>" + v + "</integer>\r\n"; };
  auto str = [](const std::string& v) { return "<string>" + v + "</string>\r\n"; };
  std::string xml = kXmlHead;
  xml += "<dict>\r\n";
  xml += key("pk") + "<data>" + pk + "</data>\r\n";
  xml += key("name") + str("Apple TV");
  xml += key("vv") + integer("2");
  xml += key("statusFlags") + integer("68");
  xml += key("keepAliveLowPower") + integer("1");
  xml += key("keepAliveSendStatsAsBody") + integer("1");
  xml += key("pi") + str("b08f5a79-db29-4384-b456-a4784d9e6055");
  xml += key("sourceVersion") + str("220.68");
  xml += key("deviceID") + str(device_id);
  xml += key("macAddress") + str(device_id);
  xml += key("model") + str("AppleTV3,2");
  xml += key("audioFormats") + "<array>\r\n";
  // Two identical audioFormats entries, one per stream type 100 and 101; the audioLatencies array
  // below repeats the same two types.
  for (const char* type : {"100", "101"})
    xml += "<dict>\r\n" + key("audioInputFormats") + integer("67108860") + key("audioOutputFormats") +
           integer("67108860") + key("type") + integer(type) + "</dict>\r\n";
  xml += "</array>\r\n" + key("audioLatencies") + "<array>\r\n";
  for (const char* type : {"100", "101"})
    xml += "<dict>\r\n" + key("audioType") + str("default") + key("inputLatencyMicros") + "<false/>\r\n" +
           key("outputLatencyMicros") + "<false/>\r\n" + key("type") + integer(type) + "</dict>\r\n";
  xml += "</array>\r\n";
  xml += key("features") + integer("130367356919");
  xml += key("displays") + "<array>\r\n<dict>\r\n" + key("height") + integer(ht) + key("width") + integer(w) +
         key("rotation") + "<false/>\r\n" + key("widthPhysical") + "<false/>\r\n" + key("heightPhysical") +
         "<false/>\r\n" + key("widthPixels") + integer(w) + key("heightPixels") + integer(ht) + key("refreshRate") +
         integer("60") + key("features") + integer("14") + key("overscanned") + "<false/>\r\n" + key("uuid") +
         str("e5f7a68d-7b0f-4305-984b-974f677a150b") + "</dict>\r\n</array>\r\n";
  xml += "</dict>\r\n</plist>\r\n";
  // When the conversion fails the sender gets 500 and no body.
  if (!XmlToBinaryBody(xml, body, length)) {
    logger_write(Log(conn), LOGGER_ERR, "GET /info: the property list could not be made");
    Refuse(response, 500, "Internal Server Error");
  }
}

// The display size here is fixed at 1024 by 768 whatever raop_start stored, and the list is sent
// as text, not converted.
void raop_handle_stream_xml(raop_conn_t*, http_request*, http_response** response, char** body, int* length) {
  std::string xml = kXmlHead;
  xml +=
      "<dict>\r\n"
      "  <key>height</key>\r\n  <integer>768</integer>\r\n"
      "  <key>overscanned</key>\r\n  <false/>\r\n"
      "  <key>refreshRate</key>\r\n  <real>0.016666666666667</real>\r\n"
      "  <key>version</key>\r\n  <string>150.33</string>\r\n"
      "  <key>width</key>\r\n  <integer>1024</integer>\r\n"
      "</dict>\r\n"
      "</plist>\r\n";
  http_response_header(*response, "Content-Type", "text/x-apple-plist+xml");
  GiveBody(xml.data(), xml.size(), body, length);
}

void raop_handle_announce(raop_conn_t* conn, http_request* request, http_response** response) {
  int size = 0;
  const char* data = http_request_body(request, &size);
  // An ANNOUNCE without a body keeps the answer the dispatcher prepared and changes no state of
  // the connection.
  if (!data || size <= 0) return;
  // A description that cannot be parsed gets 500 and leaves the connection's receiver and flags as
  // they were.
  sdp_t* sdp = sdp_init(data, size_t(size));
  if (!sdp) {
    Refuse(response, 500, "Internal Server Error");
    return;
  }
  std::string remote = RemoteText(conn);
  // A description that holds H.264 video is a pushed picture, whatever else it holds (a
  // clip's sound track before or after it): that section's format is the stream's.
  const int video = AnnouncedVideoSection(sdp);
  // Without a video section the description-wide rtpmap and fmtp are used; with one, that
  // section's.
  const char* rtpmap = video < 0 ? sdp_get_rtpmap(sdp) : sdp_get_section_rtpmap(sdp, video);
  const char* fmtp = video < 0 ? sdp_get_fmtp(sdp) : sdp_get_section_fmtp(sdp, video);
  const char* rsaaeskey = sdp_get_rsaaeskey(sdp);
  const char* fpaeskey = sdp_get_fpaeskey(sdp);
  const char* aesiv = sdp_get_aesiv(sdp);
  logger_write(Log(conn), LOGGER_DEBUG, "connection: %s", remote.c_str());
  logger_write(Log(conn), LOGGER_DEBUG, "rtpmap: %s", rtpmap ? rtpmap : "");
  logger_write(Log(conn), LOGGER_DEBUG, "fmtp: %s", fmtp ? fmtp : "");
  // Key material is named, never shown.
  logger_write(Log(conn), LOGGER_DEBUG, "rsaaeskey: %s, fpaeskey: %s, aesiv: %s", rsaaeskey ? "given" : "none",
               fpaeskey ? "given" : "none", aesiv ? "given" : "none");

  // Room for what any text of up to 64 characters decodes to: an IV must decode to 16.
  unsigned char iv[48] = {};
  // Missing aesiv passes; otherwise the text must be at most 64 characters and decode to exactly
  // 16 bytes, e.g. 24 base64 characters ending in "==" decode to 16; a 64-character text can fill
  // all 48 bytes of iv and so fails.
  bool iv_ok = !aesiv || (std::strlen(aesiv) <= 64 && av_base64_decode(iv, aesiv, sizeof iv) == 16);
  // Set from each ANNOUNCE, so an audio announcement after a video one sends SETUP back to the
  // audio paths and clears the control value.
  conn->video_announced = video >= 0;
  conn->video_control.clear();
  if (conn->video_announced) {
    // A pushed screen: no audio receiver; SETUP answers the interleaved TCP transport and
    // the stream's "$" frames reach the mirroring session.
    logger_write(Log(conn), LOGGER_INFO, "ANNOUNCE of an H.264 video stream: received as interleaved RTP");
    const char* control = sdp_get_section_control(sdp, video);
    // With a single section the control stays empty, so every SETUP on this connection is taken as
    // the video's.
    if (sdp_get_section_count(sdp) > 1 && control) {
      // No request URL is longer than a request's head may be: a longer value is kept only
      // as far as shows that no SETUP names it.
      conn->video_control.assign(control, std::min<size_t>(std::strlen(control), HTTP_MAX_HEADER_SIZE + 1));
    }
    // The first SETUP of another track is given channels 4-5, leaving 0-1 to the video and 2-3
    // unused.
    conn->dropped_channels = 4;
    // A video connection keeps no audio receiver, so a receiver from an earlier ANNOUNCE is freed
    // here.
    raop_rtp_destroy(conn->rtp);
    conn->rtp = nullptr;
  } else if (!fmtp) {
    logger_write(Log(conn), LOGGER_ERR, "ANNOUNCE without a format (fmtp): refused");
    Refuse(response, 400, "Bad Request");
  } else if (!iv_ok) {
    logger_write(Log(conn), LOGGER_ERR, "ANNOUNCE with an aesiv that is not 16 bytes: refused");
    Refuse(response, 400, "Bad Request");
  } else if (rsaaeskey || fpaeskey) {
    // The key is sealed with a scheme this receiver does not hold: what it decrypted
    // would be noise, so the stream is refused outright.
    logger_write(Log(conn), LOGGER_ERR, "ANNOUNCE of an encrypted stream whose key cannot be opened: refused");
    Refuse(response, 403, "Forbidden");
  } else if (!PlayableFormat(fmtp)) {
    // Answered, so the sender's session (mirroring with it) goes on; its audio stays silent.
    logger_write(Log(conn), LOGGER_WARNING, "ANNOUNCE of an audio format that is not played (%s): no audio", fmtp);
    raop_rtp_destroy(conn->rtp);
    conn->rtp = nullptr;
  } else {
    // No key and IV: announcements that carry a key were refused above, so this receiver is always
    // for a plain stream.
    ReplaceReceiver(conn, remote, rtpmap, fmtp, nullptr, nullptr);
    if (!conn->rtp) {
      logger_write(Log(conn), LOGGER_ERR, "Error initializing the audio decoder");
      // The answer keeps its status but the connection ends after it.
      Disconnect(response);
    }
  }
  // Called for every ANNOUNCE with an fmtp, whichever branch answered; for a video description it
  // gets that section's fmtp.
  if (conn->raop->callbacks.stream_announce && fmtp) conn->raop->callbacks.stream_announce(&conn->head, fmtp);
  // Freed last because rtpmap and fmtp were read from it and are used up to here.
  sdp_destroy(sdp);
}

namespace {

// The reply describes only the last stream of the body: last_type is overwritten on each stream,
// and audio_answered tells whether that last audio stream got a receiver.
struct SetupReply {
  uint64_t last_type = 0;
  bool audio_answered = true;  // false: an audio stream that is not played, answered without a body
};

// The property-list form of SETUP: keys, streams and the reply list.
void SetupPlist(raop_conn_t* conn, http_request* request, http_response** response, char** body, int* length,
                double version) {
  logger* log = Log(conn);
  // Set first so every plist answer carries it; Refuse below drops it again.
  http_response_header(*response, "Content-Type", kBinaryPlist);
  // A sender whose pair-verify failed gets no stream on this connection.
  if (pairing_failed(&conn->pairing)) {
    logger_write(log, LOGGER_WARNING, "SETUP after a failed pair-verify: refused");
    Refuse(response, 403, "Forbidden");
    return;
  }
  int size = 0;
  const char* data = http_request_body(request, &size);
  raop_setup_body setup;
  // A body that does not parse but breaks no limit is answered with an empty body and changes
  // nothing.
  if (!raop_parse_setup_plist(data, size_t(size > 0 ? size : 0), &setup)) {
    if (RefusedBody(conn, "SETUP", setup, response)) return;
    http_response_header(*response, "Content-Length", "0");
    return;
  }
  // An eiv must be 16 bytes and an ekey 72; any other length refuses the whole SETUP before
  // anything is stored.
  if ((setup.has_eiv && setup.eiv_length != 16) || (setup.has_ekey && setup.ekey_length != 72)) {
    logger_write(log, LOGGER_ERR, "SETUP with an eiv of %zu or an ekey of %zu bytes: refused", setup.eiv_length,
                 setup.ekey_length);
    Refuse(response, 400, "Bad Request");
    return;
  }
  for (const raop_setup_stream& s : setup.streams) {
    // All streams are checked before any state changes, so a refused SETUP leaves name, keys and
    // receivers untouched; a key from an earlier SETUP on the connection also counts.
    if ((s.type == 110 || s.type == 96) && !(conn->has_session_key || setup.has_ekey)) {
      // Its key would be all zeros: anyone could read or forge the stream.
      logger_write(log, LOGGER_ERR, "SETUP of stream type %llu before any ekey: refused",
                   static_cast<unsigned long long>(s.type));
      Refuse(response, 400, "Bad Request");
      return;
    }
  }

  if (setup.has_name) {
    // The name goes both to this connection and to the shared table keyed by the sender's address.
    conn_head_set_client_name(&conn->head, setup.name);
    sender_names_set(conn->head.remote_address, int(conn->head.remote_length), setup.name);
  }
  if (setup.has_eiv) {
    std::memcpy(conn->eiv, setup.eiv, 16);
    logger_write(log, LOGGER_DEBUG, "aesivlen: %zu", setup.eiv_length);
  }
  if (setup.has_ekey) {
    // The 72-byte ekey alone, with nothing appended, gives the 16-byte session key; it stays for
    // later SETUPs on this connection.
    sha512_concat_first16(setup.ekey, 72, nullptr, 0, conn->session_key);
    conn->has_session_key = true;
  }

  // The pairing's secret is mixed into the stream keys only for newer senders: a version of 230 or
  // more for mirroring and 280 or more for audio, so a sender at 250 gets a mixed mirroring key
  // but an audio key equal to the session key.
  const unsigned char* secret = pairing_shared_secret(&conn->pairing);
  std::string remote = RemoteText(conn);
  SetupReply reply;
  for (const raop_setup_stream& s : setup.streams) {
    reply.last_type = s.type;
    if (s.type == 110) {
      conn->mirroring_set_up = true;
      // Without a connection id no keys are handed to the mirroring session.
      if (s.has_connection_id) {
        unsigned char base[16], key[16], iv[16];
        if (version >= 230)
          sha512_concat_first16(conn->session_key, 16, secret, 32, base);
        else
          std::memcpy(base, conn->session_key, 16);
        // The stream's key and IV follow from its connection id and the base; the callback
        // receives them before they are wiped.
        mirroring_stream_keys(s.connection_id, base, key, iv);
        if (conn->raop->callbacks.mirroring_key) conn->raop->callbacks.mirroring_key(&conn->head, key, iv);
        // The session keeps its own copy: none stays behind on this thread's stack.
        SecureZeroMemory(base, sizeof base);
        SecureZeroMemory(key, sizeof key);
        SecureZeroMemory(iv, sizeof iv);
      }
      // The address is logged only on the first SETUP that opens the event port.
      if (conn->event_port == 0) {
        if (remote.empty())
          logger_write(log, LOGGER_DEBUG, "USE IPV6\n");
        else
          logger_write(log, LOGGER_DEBUG, "USE IPV4 %s\n", remote.c_str());
      }
      if (!OpenEventListener(conn, remote)) {
        logger_write(log, LOGGER_ERR, "RAOP not initialized at SETUP, playing will fail!");
        Disconnect(response);
      }
    } else if (s.type == 96) {
      if (version >= 280)
        sha512_concat_first16(conn->session_key, 16, secret, 32, conn->audio_key);
      else
        std::memcpy(conn->audio_key, conn->session_key, 16);
      // The IV is the eiv last stored on the connection, from this SETUP or an earlier one.
      std::memcpy(conn->audio_iv, conn->eiv, 16);
      const char* rtpmap = "";
      const char* fmtp = "";
      if (s.audio_format == kFormatAlac) {
        rtpmap = "96 AppleLossless";
        fmtp = "96 352 0 16 40 10 14 2 255 0 0 44100";
      } else if (s.audio_format == kFormatAacMain) {
        rtpmap = "96 mpeg4-generic/44100/2";
        fmtp = "96 mode=AAC-main; constantDuration=1024";
      } else if (s.audio_format == kFormatAacEld) {
        rtpmap = "96 mpeg4-generic/44100/2";
        fmtp = "96 mode=AAC-eld; constantDuration=480";
      } else {
        logger_write(log, LOGGER_DEBUG, "unsupport audio format");
      }
      // AAC-main and unknown formats end here, as do ALAC and AAC-ELD never (their fixed fmtp
      // texts are playable).
      if (!PlayableFormat(fmtp)) {
        // Answered without ports, so mirroring goes on; the audio stays silent.
        logger_write(log, LOGGER_WARNING, "SETUP of an audio format that is not played (0x%llx): no audio",
                     static_cast<unsigned long long>(s.audio_format));
        raop_rtp_destroy(conn->rtp);
        conn->rtp = nullptr;
        // continue skips the receiver and the event listener for this stream; the reply then has
        // no body if this stream is the last one.
        reply.audio_answered = false;
        continue;
      }
      reply.audio_answered = true;
      ReplaceReceiver(conn, remote, rtpmap, fmtp, conn->audio_key, conn->audio_iv);
      if (!conn->rtp) {
        logger_write(log, LOGGER_ERR, "RAOP not initialized at SETUP, playing will fail!");
        Disconnect(response);
      } else {
        // A control port past 16 bits is passed on as 0.
        unsigned short control = s.control_port <= 65535 ? uint16_t(s.control_port) : 0;
        // true selects UDP; the timing port is given as 0 and the chosen ports are written into
        // the connection for the reply.
        if (raop_rtp_start(conn->rtp, true, control, 0, &conn->control_port, &conn->timing_port,
                           &conn->data_port) < 0) {
          // No ports to report: answering with old ones would send the audio nowhere.
          Refuse(response, 500, "Internal Server Error", true);
          return;
        }
      }
      // Without an event port the answer stands but the connection ends after it.
      if (!OpenEventListener(conn, remote)) Disconnect(response);
      logger_write(log, LOGGER_DEBUG, "Found audio stream\n");
    }
  }

  auto key = [](const char* k) { return std::string("<key>") + k + "</key>\r\n"; };
  auto integer = [](unsigned v) { return "<integer>" + std::to_string(v) + "</integer>\r\n"; };
  std::string xml;
  // The audio reply lists the data and control ports; eventPort is added only for senders below
  // version 230.
  if (reply.last_type == 96 && reply.audio_answered) {
    xml = key("streams") + "<array>\r\n<dict>\r\n" + key("dataPort") + integer(conn->data_port) + key("controlPort") +
          integer(conn->control_port) + key("type") + integer(96) + "</dict>\r\n</array>\r\n";
    if (version < 230) xml += key("eventPort") + integer(conn->event_port);
    xml += key("timingPort") + integer(conn->timing_port);
  } else if (reply.last_type == 110 && setup.has_ekey) {
    xml = key("eventPort") + integer(conn->event_port) + key("streams") + "<array>\r\n<dict>\r\n" + key("dataPort") +
          integer(7100) + key("type") + integer(110) + "</dict>\r\n</array>\r\n" + key("timingPort") + integer(0);
  } else if (reply.last_type == 110) {
    xml = key("streams") + "<array>\r\n<dict>\r\n" + key("type") + integer(110) + key("dataPort") + integer(7100) +
          "</dict>\r\n</array>\r\n";
  }
  // No reply list (no streams, an unplayed audio stream last, or another stream type last) is
  // answered with an empty body.
  if (xml.empty()) {
    http_response_header(*response, "Content-Length", "0");
    return;
  }
  // The pieces are wrapped in one dict and converted; a failure gives 500 and no body.
  if (!XmlToBinaryBody(std::string(kXmlHead) + "<dict>\r\n" + xml + "</dict>\r\n</plist>\r\n", body, length)) {
    logger_write(log, LOGGER_ERR, "SETUP: the reply could not be made");
    Refuse(response, 500, "Internal Server Error");
  }
}

// The Transport form of SETUP for an announced H.264 video stream: only the interleaved
// TCP transport is received (its "$" frames of channel 0 carry the RTP packets on this
// connection); UDP is refused, and the connection stays for another SETUP. The video track
// gets channels 0-1 whatever it asked for (a sender that set up its sound first asks for
// 2-3); any other track gets a pair of its own from 4-5 on, whose frames the connection
// server reads and drops (2-3 would hand them to the audio session as RAOP audio).
void SetupVideoTransport(raop_conn_t* conn, const char* url, const raop_transport& t, http_response** response) {
  // A UDP transport is refused with 461 and the connection stays for a SETUP that asks for TCP.
  if (!t.tcp) {
    logger_write(Log(conn), LOGGER_ERR,
                 "SETUP of the announced H.264 video stream over UDP: refused, only RTP/AVP/TCP interleaved is "
                 "received");
    Refuse(response, 461, "Unsupported Transport");
    return;
  }
  // The video track's answer: channels 0-1 whatever channels the request named.
  char value[64] = "RTP/AVP/TCP;unicast;interleaved=0-1;mode=record";
  // Only with a control value from a multi-section description can a SETUP be another track's;
  // raop_url_names_control decides from the request URL.
  if (!conn->video_control.empty() && !raop_url_names_control(url, conn->video_control.c_str())) {
    const int first = conn->dropped_channels;
    // Past the last pair of the channel byte, further tracks share it: all are dropped.
    if (conn->dropped_channels < 254) conn->dropped_channels += 2;
    std::snprintf(value, sizeof value, "RTP/AVP/TCP;unicast;interleaved=%d-%d;mode=record", first, first + 1);
    logger_write(Log(conn), LOGGER_INFO,
                 "SETUP of %s beside the announced H.264 video: not received, its interleaved channels %d-%d are read "
                 "and dropped",
                 url ? url : "", first, first + 1);
  }
  logger_write(Log(conn), LOGGER_INFO, "Responding with %s", value);
  http_response_header(*response, "Transport", value);
  // The same session id is given to every track and every connection.
  http_response_header(*response, "Session", "1");
}

}  // namespace

void raop_handle_setup(raop_conn_t* conn, http_request* request, http_response** response, char** body,
                       int* length) {
  // The User-Agent's version picks the key derivation and reply shape in SetupPlist.
  double version = raop_sender_version(http_request_header(request, "User-Agent"));
  const char* type = http_request_header(request, "Content-Type");
  // Only a body typed exactly as a binary property list takes the plist form; everything else must
  // carry a Transport header.
  if (type && std::strcmp(type, kBinaryPlist) == 0) {
    SetupPlist(conn, request, response, body, length, version);
    return;
  }
  const char* transport = http_request_header(request, "Transport");
  if (!transport) {
    logger_write(Log(conn), LOGGER_ERR, "SETUP without a Transport header: refused");
    Refuse(response, 400, "Bad Request");
    return;
  }
  logger_write(Log(conn), LOGGER_INFO, "Transport: %s", transport);
  raop_transport t = raop_parse_transport(transport);
  // Remote ports are logged only for UDP, where they are used.
  if (!t.tcp) {
    logger_write(Log(conn), LOGGER_DEBUG, "Found remote control port: %hu", t.control_port);
    logger_write(Log(conn), LOGGER_DEBUG, "Found remote timing port: %hu", t.timing_port);
  }
  // A video announcement is checked before the audio receiver, because such a connection has none.
  if (conn->video_announced) {
    SetupVideoTransport(conn, http_request_uri(request), t, response);
    return;
  }
  // No receiver means the last ANNOUNCE was refused, not played or missing, or its receiver could
  // not be made; the connection is closed after the answer.
  if (!conn->rtp) {
    logger_write(Log(conn), LOGGER_ERR, "RAOP not initialized at SETUP, playing will fail!");
    Disconnect(response);
    return;
  }
  // The result is below 0 on failure, 2 when the receiver already runs over the other transport,
  // another positive value when it already runs over this one, 0 when newly started.
  const int started = raop_rtp_start(conn->rtp, !t.tcp, t.control_port, t.timing_port, &conn->control_port,
                                     &conn->timing_port, &conn->data_port);
  if (started < 0) {
    // Ports could not be had, so the answer is 500 and the connection is closed.
    Refuse(response, 500, "Internal Server Error", true);
    return;
  }
  if (started == 2) {
    // The running receiver's ports are of the other transport; the sender keeps its stream
    // and may tear it down and set up again.
    logger_write(Log(conn), LOGGER_ERR, "SETUP of %s while the audio receiver runs over %s: refused",
                 t.tcp ? "RTP/AVP/TCP" : "RTP/AVP/UDP", t.tcp ? "RTP/AVP/UDP" : "RTP/AVP/TCP");
    Refuse(response, 461, "Unsupported Transport");
    return;
  }
  if (started > 0) logger_write(Log(conn), LOGGER_INFO, "SETUP while the audio receiver runs: its ports are reported");
  char value[192];
  // Over TCP only the data port is reported, as server_port, beside the interleaved channels 0-1.
  if (t.tcp)
    std::snprintf(value, sizeof value, "RTP/AVP/TCP;unicast;interleaved=0-1;mode=record;server_port=%u",
                  conn->data_port);
  else
    std::snprintf(value, sizeof value,
                  "RTP/AVP/UDP;unicast;mode=record;timing_port=%hu;events;control_port=%hu;server_port=%hu",
                  conn->timing_port, conn->control_port, conn->data_port);
  logger_write(Log(conn), LOGGER_INFO, "Responding with %s", value);
  http_response_header(*response, "Transport", value);
  http_response_header(*response, "Session", "1");
  http_response_header(*response, "Audio-Jack-Status", "Connected");
}

void raop_handle_record(raop_conn_t* conn, http_request* request, http_response** response) {
  const char* url = http_request_uri(request);
  size_t n = url ? std::strlen(url) : 0;
  // A URL ending in ".sdp/" sets parse mode 2, any other (or none) 1; for example
  // ".../stream.sdp/" gives 2.
  conn->head.parse_mode = n >= 5 && std::strcmp(url + n - 5, ".sdp/") == 0 ? 2 : 1;
  http_response_header(*response, "Audio-Jack-Status", kJackStatus);
  http_response_header(*response, "Audio-Latency", "4410");
}

void raop_handle_flush(raop_conn_t* conn, http_request* request, http_response**) {
  // The header is logged only when present, but parsed either way, a null text included.
  const char* info = http_request_header(request, "RTP-Info");
  if (info) logger_write(Log(conn), LOGGER_INFO, "Flush with RTP-Info: %s", info);
  int next = raop_parse_rtp_info(info);
  // Without a receiver the flush is only logged; the answer stays as prepared.
  if (conn->rtp)
    raop_rtp_flush(conn->rtp, next);
  else
    logger_write(Log(conn), LOGGER_WARNING, "RAOP not initialized at FLUSH");
}

void raop_handle_teardown(raop_conn_t* conn, http_request* request, http_response** response) {
  const char* type = http_request_header(request, "Content-Type");
  // A TEARDOWN that is not a binary property list leaves the connection's streams as they are.
  if (!type || std::strcmp(type, kBinaryPlist) != 0) return;
  int size = 0;
  const char* data = http_request_body(request, &size);
  raop_setup_body teardown;
  if (!raop_parse_setup_plist(data, size_t(size > 0 ? size : 0), &teardown)) {
    // A body past the limits gets 400; one that merely does not parse keeps the prepared answer.
    RefusedBody(conn, "TEARDOWN", teardown, response);
    return;
  }
  for (const raop_setup_stream& s : teardown.streams) {
    // Only the first stream with a type is acted on; the return below ends the loop after it.
    if (!s.has_type) continue;
    if (s.type == 110) {
      // Mirroring stops through the callback and the connection closes after the answer.
      if (conn->raop->callbacks.mirroring_stop) conn->raop->callbacks.mirroring_stop(&conn->head);
      Disconnect(response);
    } else if (s.type == 96) {
      // The audio receiver is freed but the connection and its event listener stay, so a later
      // SETUP can start audio again.
      raop_rtp_destroy(conn->rtp);
      conn->rtp = nullptr;
    }
    return;
  }
}

void raop_handle_get_parameter(raop_conn_t*, http_request*, http_response** response, char** body, int* length) {
  // The volume reported is always 1.0; sizeof minus one leaves out the terminating NUL.
  static const char kVolume[] = "Volume: 1.000000\r\n";
  http_response_header(*response, "Audio-Jack-Status", kJackStatus);
  GiveBody(kVolume, sizeof kVolume - 1, body, length);
}

void raop_handle_set_parameter(raop_conn_t* conn, http_request* request, http_response** response) {
  http_response_header(*response, "Audio-Jack-Status", kJackStatus);
  const char* type = http_request_header(request, "Content-Type");
  // Without a Content-Type only the jack status is answered.
  if (!type) return;
  int size = 0;
  const char* data = http_request_body(request, &size);
  // A negative size is treated as an empty body for every kind below.
  if (size < 0) size = 0;
  if (std::strcmp(type, "text/parameters") == 0) {
    // Volume and progress need a receiver; without one they are logged and dropped.
    if (!conn->rtp) {
      logger_write(Log(conn), LOGGER_WARNING, "RAOP not initialized at SET_PARAMETER");
      return;
    }
    raop_parameters p = raop_parse_text_parameters(data, size_t(size));
    // Any other parameter kind is ignored and answered as usual.
    if (p.kind == raop_parameter_kind::volume)
      raop_rtp_set_volume(conn->rtp, p.volume);
    else if (p.kind == raop_parameter_kind::progress)
      raop_rtp_set_progress(conn->rtp, p.start, p.current, p.end);
  } else if (std::strcmp(type, "image/jpeg") == 0 || std::strcmp(type, "image/png") == 0) {
    // The image is handed to the receiver as it came, with its byte count; its format is not
    // checked beyond the Content-Type.
    logger_write(Log(conn), LOGGER_INFO, "Got image data of %d bytes", size);
    if (conn->rtp)
      raop_rtp_set_coverart(conn->rtp, data, size);
    else
      logger_write(Log(conn), LOGGER_WARNING, "RAOP not initialized at SET_PARAMETER coverart");
  } else if (std::strcmp(type, "application/x-dmap-tagged") == 0) {
    // The tagged metadata is handed on whole in the same way; other content types are answered
    // with only the jack status.
    logger_write(Log(conn), LOGGER_INFO, "Got metadata of %d bytes", size);
    if (conn->rtp)
      raop_rtp_set_metadata(conn->rtp, data, size);
    else
      logger_write(Log(conn), LOGGER_WARNING, "RAOP not initialized at SET_PARAMETER metadata");
  }
}
