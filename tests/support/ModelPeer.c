/* Another process meeting a running daemon's pixel overlay model through
 * shared memory alone, as any outside program would: it opens the model's
 * blocks by name with POSIX calls and knows only their layout.
 *
 *   vyr-model-peer read <model> <count>
 *       prints the first <count> bytes of "/VYR-Model-Data-<model>" in hex
 *   vyr-model-peer draw <model> <r> <g> <b>
 *       fills the pixels of "/VYR-Model-Overlay-Buffer-<model>" with one
 *       colour and sets its dirty bit; prints the buffer's width and height
 *
 * Exits with 1 when a block cannot be opened or is too small. */

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static uint8_t* map_block(const char* prefix, const char* model, int writable, size_t* size) {
    char name[512];
    snprintf(name, sizeof(name), "%s%s", prefix, model);
    int fd = shm_open(name, writable ? O_RDWR : O_RDONLY, 0);
    if (fd < 0) {
        perror(name);
        return NULL;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || info.st_size == 0) {
        fprintf(stderr, "%s: empty block\n", name);
        close(fd);
        return NULL;
    }
    *size = (size_t)info.st_size;
    void* memory = mmap(NULL, *size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (memory == MAP_FAILED) {
        perror("mmap");
        return NULL;
    }
    return (uint8_t*)memory;
}

static int read_data(const char* model, size_t count) {
    size_t size = 0;
    uint8_t* data = map_block("/VYR-Model-Data-", model, 0, &size);
    if (!data || size < count) {
        return 1;
    }
    for (size_t i = 0; i < count; i++) {
        printf("%02x", data[i]);
    }
    printf("\n");
    munmap(data, size);
    return 0;
}

static int draw(const char* model, int r, int g, int b) {
    size_t size = 0;
    uint8_t* block = map_block("/VYR-Model-Overlay-Buffer-", model, 1, &size);
    if (!block) {
        return 1;
    }
    int32_t width, height;
    memcpy(&width, block, 4);
    memcpy(&height, block + 4, 4);
    size_t pixels = (size_t)width * (size_t)height;
    if (width < 1 || height < 1 || 12 + pixels * 3 > size) {
        fprintf(stderr, "overlay buffer of %dx%d does not fit its %zu bytes\n", width, height, size);
        return 1;
    }
    for (size_t i = 0; i < pixels; i++) {
        block[12 + 3 * i] = (uint8_t)r;
        block[12 + 3 * i + 1] = (uint8_t)g;
        block[12 + 3 * i + 2] = (uint8_t)b;
    }
    __atomic_fetch_or((uint32_t*)(block + 8), 1u, __ATOMIC_SEQ_CST);
    printf("%dx%d\n", width, height);
    munmap(block, size);
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "read") == 0) {
        return read_data(argv[2], (size_t)atol(argv[3]));
    }
    if (argc == 6 && strcmp(argv[1], "draw") == 0) {
        return draw(argv[2], atoi(argv[3]), atoi(argv[4]), atoi(argv[5]));
    }
    fprintf(stderr, "usage: %s read <model> <count> | draw <model> <r> <g> <b>\n", argv[0]);
    return 2;
}
