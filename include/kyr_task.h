/* Conversion task records, cancel tokens, events and task functions. */
#ifndef KYR_TASK_H
#define KYR_TASK_H

#include "kyr_base.h"

KYR_EXTERN_C_BEGIN

KYR_EXTERN_C_END

#endif /* KYR_TASK_H */
