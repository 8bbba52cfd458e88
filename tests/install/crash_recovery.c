/* crash_recovery: single captures until frames have come back after a
 * failed capture, for a driver that ends its process at some grab
 * (MORVA_SIM_FAULT_CRASH_GRAB, set by the caller): through the driver host
 * the capture under way fails and the next one starts a new host. Built
 * against an installed tree, as an application is. Exit code 0 when at
 * least one capture failed and three frames came after the first failure,
 * 2 when ZelInit failed, 1 otherwise. */
#include "zel32.h"

#include <stdio.h>

int main(void)
{
    static uint8_t image[256 * 292];
    int frames = 0, failures = 0, framesAfter = 0, i;
    ZelStatus status = ZelInit();
    if (status != ZEL_OK) {
        fprintf(stderr, "ZelInit answered %s\n", ZelStatusName(status));
        return 2;
    }
    for (i = 0; i < 40 && framesAfter < 3; ++i) {
        status = ZelCaptureFrame(0, image, ZEL_CAPTURE_NO_BLANK_TEST);
        if (status != ZEL_OK) ++failures;
        else if (failures > 0) ++framesAfter;
        else ++frames;
    }
    ZelDone();
    printf("frames before the first failure %d, failed captures %d, frames after it %d\n", frames, failures,
           framesAfter);
    return failures >= 1 && framesAfter == 3 ? 0 : 1;
}
