// The metadata image the build made (SpatialMetaDataImageGenerator.cpp),
// assembled into the library's read-only data as it is.

#include <sqlite3.h>
#include <spatialite.h>

#include <cstring>

#include "db/SpatialMetaDataImageVersions.h"
#include "db/SpatialMetaDataTemplate.h"

asm(".pushsection .rodata.tv_spatial_metadata_image, \"a\", @progbits\n"
    ".balign 64\n"
    ".globl tv_spatial_metadata_image_begin\n"
    ".type tv_spatial_metadata_image_begin, @object\n"
    "tv_spatial_metadata_image_begin:\n"
    ".incbin \"" TV_SPATIAL_METADATA_IMAGE_FILE "\"\n"
    ".globl tv_spatial_metadata_image_end\n"
    "tv_spatial_metadata_image_end:\n"
    ".size tv_spatial_metadata_image_begin, tv_spatial_metadata_image_end - tv_spatial_metadata_image_begin\n"
    ".popsection\n");

extern "C" const unsigned char tv_spatial_metadata_image_begin[];
extern "C" const unsigned char tv_spatial_metadata_image_end[];

std::span<const unsigned char> embeddedSpatialMetaDataImage() {
    // Another SQLite or SpatiaLite than the build's may write other bytes.
    if (std::strcmp(sqlite3_libversion(), TV_IMAGE_SQLITE_VERSION) != 0 ||
        std::strcmp(spatialite_version(), TV_IMAGE_SPATIALITE_VERSION) != 0) {
        return {};
    }
    return {tv_spatial_metadata_image_begin, tv_spatial_metadata_image_end};
}
