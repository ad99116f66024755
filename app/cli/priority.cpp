/*
 * Sets nice 19, then SCHED_IDLE, whose static priority must be 0.
 */
#include "app/cli/priority.h"

#include <sched.h>
#include <sys/resource.h>

void lowerPriorityToIdle() {
    setpriority(PRIO_PROCESS, 0, 19);
    sched_param param{};
    param.sched_priority = 0;
    sched_setscheduler(0, SCHED_IDLE, &param);
}
