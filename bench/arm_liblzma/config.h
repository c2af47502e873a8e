/* liblzma's build configuration for the bare-metal ARM benchmark: the
 * decoders and the check that the boot image's payload needs, nothing else. */
#define HAVE_DECODER_LZMA1 1
#define HAVE_DECODER_LZMA2 1
#define HAVE_DECODER_ARM 1
#define HAVE_CHECK_CRC32 1
#define HAVE_STDBOOL_H 1
#define HAVE__BOOL 1
#define HAVE_STDINT_H 1
#define HAVE_INTTYPES_H 1
#define HAVE_VISIBILITY 0
#define SIZEOF_SIZE_T 4
#define ASSUME_RAM 128
#define NDEBUG 1
#define PACKAGE_NAME "XZ Utils"
#define PACKAGE_URL ""
