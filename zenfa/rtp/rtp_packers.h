// Packers of the RTP payload layer: one frame (an Annex-B access unit for H.264 and
// H.265) in, RTP packets of at most the packer's maximum size out through the handler.
// Every emitted packet advances the sequence number. One packer is fed from one thread.
#pragma once

#include "zenfa/rtp/rtp_payload.h"

// The packer operations of each format; null where the format has no packer.
const rtp_packer_ops* rtp_packer_ops_of(rtp_format format);
