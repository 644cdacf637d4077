/* Speaker layouts and the exported speaker panner. */
#ifndef EKYR_SPEAKER_H
#define EKYR_SPEAKER_H

#include "kyr_base.h"

KYR_EXTERN_C_BEGIN

/* Output channel count of the speaker layout named by a speaker-group
 * bitfield: 2, 4, 4, 6, 8, 8, 10, 10, 12, 14, 16, 6 for 2.0 (1), 3.1 (7),
 * 4.0 (9), 5.1 (15), 7.1 (31), 5.1.2 (1039), 5.1.4 (2575), 7.1.2 (1055),
 * 7.1.4 (2591), 9.1.4 (2719), 9.1.6 (3743), 6.0 (25); 0 for any other value. */
KYR_API int32_t ekyr_speaker_layout_channel_count(uint32_t group_bitfield);

KYR_EXTERN_C_END

#endif /* EKYR_SPEAKER_H */
