/* RTCP reports: receive statistics, writing our compound report, reading
 * the far end's. Not written yet: everything reports nothing. */
#include "media/rtcp_report.h"

namespace zorv {

uint64_t ntp_from_us(uint64_t) {
    return 0;
}

void RtpReceiveStats::on_packet(uint32_t, uint16_t, uint32_t, uint32_t) {}

void RtpReceiveStats::on_sender_report(uint32_t, uint32_t, uint64_t) {}

bool RtpReceiveStats::take_report(uint64_t, RtcpReportBlock *) {
    return false;
}

int64_t RtpReceiveStats::cumulative_lost() const {
    return 0;
}

size_t rtcp_write_report(uint8_t *, size_t, const RtpSendStats &, const RtcpReportBlock *,
                         const char *, bool) {
    return 0;
}

bool rtcp_read(const uint8_t *, size_t, uint32_t, uint32_t, RtcpReceived *) {
    return false;
}

} // namespace zorv
