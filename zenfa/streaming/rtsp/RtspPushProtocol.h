// The texts of the RTSP RECORD push client: its four requests, the SDP description it
// announces, and the two readings it makes of a response (status and session). Pure
// functions; any thread. The responses come from the network: they are read with bounds
// and never trusted for more than these two values.
#pragma once

#include <string>
#include <string_view>

namespace streaming {

// The announced stream: H.264 as payload type 96, packetization mode 1, control
// "stream=0". The transport of the media line is plain RTP/AVP: the interleaved TCP
// transport is chosen by SETUP, and servers refuse a "RTP/AVP/TCP" media line.
extern const char kPushSdp[];

// Requests for `url` (the request URL, ending with "/"); CSeq 1 to 4.
std::string PushOptionsRequest(const std::string& url);
std::string PushAnnounceRequest(const std::string& url);  // with the SDP as body
std::string PushSetupRequest(const std::string& url);
std::string PushRecordRequest(const std::string& url, const std::string& sessionId);

// The status of a response header block is 200.
bool IsRtspOk(std::string_view response);

// The session of a SETUP response: the value of its "Session" header (the name matched
// without regard to case, at the start of a line), cut before ";" and stripped of leading
// blanks and tabs; "1" when there is none or it is empty.
std::string SessionIdFromResponse(std::string_view response);

// The body length a response header block announces: the decimal digits after the blanks
// of its "Content-Length" header (the name matched as for the session); 0 when there is
// none or it does not start with a digit, SIZE_MAX when it does not fit.
size_t RtspContentLength(std::string_view response);

// The position just after the first CR LF CR LF of a response, or npos.
size_t RtspHeaderEnd(std::string_view buffer);

}  // namespace streaming
