/* ARM semihosting as the test programs use it: operation numbers and the
 * one call gate (SVC 0x123456 in A32 state). */
#ifndef KIRVO_TEST_SEMIHOSTING_H
#define KIRVO_TEST_SEMIHOSTING_H

#define SH_SYS_OPEN          0x01
#define SH_SYS_CLOSE         0x02
#define SH_SYS_WRITE0        0x04
#define SH_SYS_WRITE         0x05
#define SH_SYS_GET_CMDLINE   0x15
#define SH_SYS_EXIT          0x18
#define SH_SYS_EXIT_EXTENDED 0x20
#define SH_STOPPED_APP_EXIT  0x20026
#define SH_OPEN_MODE_WB      5
#define SH_SVC_NUMBER        0x123456

#ifndef __ASSEMBLER__
#include <cstdint>
extern "C" std::uint32_t semihost_call(std::uint32_t op, const void *arg);
#endif

#endif
