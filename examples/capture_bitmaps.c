/* capture_bitmaps: captures one frame in each mode and writes both as Windows bitmaps made by
 * the library: mode0.bmp (256 x 255 at 340 dpi) and mode1.bmp (248 x 292 at
 * 500 dpi), in the folder given as the only argument (default: the current
 * folder). Every call's status is reported by name; the exit code is 0 when
 * both files were written. */
#include "zel32.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Reports a call's status on standard error; returns non-zero when it failed. */
static int check(const char* call, ZelStatus status)
{
    fprintf(stderr, "%-22s %s\n", call, ZelStatusName(status));
    return status != ZEL_OK;
}

static int writeFile(const char* path, const uint8_t* bytes, size_t size)
{
    FILE* file = fopen(path, "wb");
    int failed = file == NULL;
    if (!failed) failed = fwrite(bytes, 1, size, file) != size;
    if (file != NULL && fclose(file) != 0) failed = 1;
    if (failed) fprintf(stderr, "cannot write %s\n", path);
    else printf("%s\n", path);
    return failed;
}

/* One frame in the given mode, written as <folder>/mode<mode>.bmp. */
static int captureMode(const char* folder, uint16_t mode)
{
    uint16_t width = 0, height = 0;
    uint8_t* pixels = NULL;
    uint8_t* bitmap = NULL;
    char path[1024];
    int failed = check("ZelSetMode", ZelSetMode(mode))
              || check("ZelGetImageDimensions", ZelGetImageDimensions(&width, &height));
    if (!failed) {
        /* The bitmap types: 0 for the mode 0 image, 1 for the mode 1 image. */
        const uint8_t type = mode == ZEL_MODE_CORRECTED ? ZEL_BITMAP_MODE0 : ZEL_BITMAP_FORENSIC;
        const size_t size = (size_t)width * height;
        pixels = (uint8_t*)malloc(size);
        bitmap = (uint8_t*)malloc(ZEL_BITMAP_HEADER_BYTES + size);
        failed = pixels == NULL || bitmap == NULL;
        failed = failed || check("ZelCaptureFrame", ZelCaptureFrame(0, pixels, ZEL_CAPTURE_WAIT_STABLE));
        failed = failed || check("ZelCreateBitmapImage", ZelCreateBitmapImage(type, pixels, bitmap));
        if (!failed) {
            snprintf(path, sizeof path, "%s/mode%u.bmp", folder, (unsigned)mode);
            failed = writeFile(path, bitmap, ZEL_BITMAP_HEADER_BYTES + size);
        }
    }
    free(pixels);
    free(bitmap);
    return failed;
}

int main(int argc, char** argv)
{
    const char* folder = argc > 1 ? argv[1] : ".";
    int failed;
    if (check("ZelInit", ZelInit())) return 1;
    failed = captureMode(folder, ZEL_MODE_CORRECTED) || captureMode(folder, ZEL_MODE_PLAIN);
    /* ZelDone ends the device, closes the sensor and unloads the driver. */
    check("ZelDone", ZelDone());
    return failed;
}
