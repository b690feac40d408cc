// Version constants of this build and of the protocols it speaks.
//
// Thread safety: constants only.
#ifndef QV_BASE_VERSION_H
#define QV_BASE_VERSION_H

// The protocol version on the wire: authentication records and the -v lines.
constexpr int QV_PROTOCOL_VERSION = 131;
// The startd-starter protocol; given only in the starter's -p line.
constexpr int QV_STARTD_STARTER_PROTOCOL = 132;
// The public interface's version.
constexpr int QV_API_VERSION = 332;

// The release, build level, build date and platform texts of the version line. The build date
// (the service level date) is year, month and day joined by slashes, e.g. "2026/12/27".
const char* qv_release();
const char* qv_build_level();
const char* qv_build_date();
const char* qv_os_text();

// The service level date and build system texts qvstatus puts in its version line.
constexpr const char* QV_STATUS_DATE_TEXT = "2006/06/27";
constexpr const char* QV_STATUS_OS_TEXT = "SLES  9.0";

#endif
