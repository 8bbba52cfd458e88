/* Prints what the scanner library reports about itself. Written in C, so it
 * also shows that the public header serves C applications. */
#include "zel32.h"

#include <stdio.h>

int main(void)
{
    char name[16];
    char version[9];
    uint16_t width = 0, height = 0, mode = 0;
    double dpi = 0.0;
    ZelStatus status;
    /* Known without a device, from the header. */
    printf("built with the header of Zel32 %s (%d.%d, build %d)\n", ZEL_VERSION_TEXT, ZEL_VERSION_MAJOR,
           ZEL_VERSION_MINOR, ZEL_VERSION_BUILD);
    status = ZelInit();
    if (status != ZEL_OK) {
        fprintf(stderr, "ZelInit answered %s\n", ZelStatusName(status));
        return 1;
    }
    ZelGetFramegrabberName(name);
    ZelGetVersion(version);
    ZelGetMode(&mode);
    ZelGetImageDimensions(&width, &height);
    ZelGetResolution(ZEL_UNIT_DPI, &dpi);
    printf("%s, library version %s\n", name, version);
    printf("mode %u: %u x %u pixels at %.0f dpi\n", (unsigned)mode, (unsigned)width, (unsigned)height, dpi);
    ZelDone();
    return 0;
}
