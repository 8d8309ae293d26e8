/*
 * Turns the first image of a texture into packed pixel rows and those into KTX2 or JPEG bytes.
 * encode_texture describes the image in a SourceImage, which borrows the pixel memory, and when
 * asked tries rgba_pixels and encode_ktx2 first. If either gives nothing, it goes on to rgb_pixels
 * and the JPEG writer of stb. The KTX2 way runs through two files in a temporary folder and a
 * child process, while the JPEG is built in memory.
 */
#include "tiles3d/texture_encoding/texture_encoding.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <osg/GL>
#include <osg/Image>
#include <osg/Texture>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

// POSIX leaves this declaration to the program. run_program passes it on so that the child gets
// this process's environment.
extern char **environ;

namespace varelto::tiles3d {

namespace {

namespace fs = std::filesystem;

#ifndef GL_BGRA
#define GL_BGRA 0x80E1
#endif

// The source image's layout as the conversions read it (unsigned bytes).
struct SourceImage {
    // Borrowed from the osg::Image, which must stay alive and unchanged while this is in use.
    const uint8_t *data = nullptr;
    int width = 0, height = 0;
    GLenum format = 0;
    size_t row_step = 0;   // bytes from one row to the next
    size_t row_width = 0;  // bytes of one row's pixels with the image's packing
};

// The result may be null; source_image turns that away.
const osg::Image *image_of(const osg::Texture *texture)
{
    return texture && texture->getNumImages() > 0 ? texture->getImage(0) : nullptr;
}

// On false, src keeps its initial values. Only the pointer and the layout are copied, not the
// pixels.
bool source_image(const osg::Image *image, SourceImage &src)
{
    if (!image || !image->data()) return false;
    src.data = image->data();
    src.width = image->s();
    src.height = image->t();
    src.format = image->getPixelFormat();
    src.row_step = image->getRowStepInBytes();
    src.row_width = image->getRowSizeInBytes();
    return true;
}

// An empty result means no usable pixels, whether the size or the format is the reason. The size
// is tested before the casts, which would turn a negative value into a huge one.
std::vector<uint8_t> rgba_pixels(const SourceImage &src)
{
    std::vector<uint8_t> px;
    if (src.width < 1 || src.height < 1) return px;
    const size_t w = static_cast<size_t>(src.width), h = static_cast<size_t>(src.height);
    switch (src.format) {
    case GL_RGBA:
        if (src.row_step == src.row_width) {
            px.assign(src.data, src.data + 4 * w * h);
        } else {
            px.reserve(4 * w * h);
            for (size_t y = 0; y < h; ++y) px.insert(px.end(), src.data + y * src.row_step, src.data + y * src.row_step + 4 * w);
        }
        break;
    case GL_RGB:
        px.reserve(4 * w * h);
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x) {
                const uint8_t *p = src.data + y * src.row_step + 3 * x;
                px.insert(px.end(), {p[0], p[1], p[2], 255});
            }
        break;
    case GL_BGRA:
        px.reserve(4 * w * h);
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x) {
                const uint8_t *p = src.data + y * src.row_step + 4 * x;
                // Red and blue change places: 10 20 30 40 becomes 30 20 10 40.
                px.insert(px.end(), {p[2], p[1], p[0], p[3]});
            }
        break;
    default:
        break;
    }
    return px;
}

// Alpha is dropped, not blended in: RGBA 10 20 30 40 gives 10 20 30.
std::vector<uint8_t> rgb_pixels(const SourceImage &src)
{
    std::vector<uint8_t> px;
    if (src.width < 1 || src.height < 1) return px;
    const size_t w = static_cast<size_t>(src.width), h = static_cast<size_t>(src.height);
    switch (src.format) {
    case GL_RGB:
        // Each row's pixels only: a row width beyond 3 x width (packing)
        // would shift the rows of the packed result.
        px.reserve(3 * w * h);
        // With width 3 and a packing of 4 the row step is 12, so row 1 is read from byte 12 and
        // lands at byte 9 of the result.
        for (size_t y = 0; y < h; ++y)
            px.insert(px.end(), src.data + y * src.row_step, src.data + y * src.row_step + 3 * w);
        break;
    case GL_RGBA:
    case GL_BGRA: {
        const bool bgra = src.format == GL_BGRA;
        px.reserve(3 * w * h);
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x) {
                const uint8_t *p = src.data + y * src.row_step + 4 * x;
                if (bgra)
                    px.insert(px.end(), {p[2], p[1], p[0]});
                else
                    px.insert(px.end(), {p[0], p[1], p[2]});
            }
        break;
    }
    default:
        break;
    }
    return px;
}

// The JPEG writer calls this with one piece of the file after another. Each is added at the end,
// so the vector behind context must be empty before the first call.
void append_bytes(void *context, void *data, int size)
{
    auto *out = static_cast<std::vector<uint8_t> *>(context);
    const auto *bytes = static_cast<const uint8_t *>(data);
    out->insert(out->end(), bytes, bytes + size);
}

// A folder only this process can read, removed with everything in it.
class PrivateFolder {
public:
    PrivateFolder()
    {
        std::error_code ec;
        // mkdtemp replaces the six X in place, which is why the pattern is a writable string.
        std::string pattern = (fs::temp_directory_path(ec) / "varelto_ktx2_XXXXXX").string();
        if (ec) pattern = "/tmp/varelto_ktx2_XXXXXX";
        // On failure path_ stays empty; encode_ktx2 tests for that, and the destructor then
        // removes nothing.
        if (mkdtemp(pattern.data())) path_ = pattern;  // mode 0700
    }
    ~PrivateFolder()
    {
        std::error_code ec;
        // The ec overload reports a failed removal without an exception, which must not leave a
        // destructor.
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    PrivateFolder(const PrivateFolder &) = delete;
    PrivateFolder &operator=(const PrivateFolder &) = delete;
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
};

// Runs the program with the arguments (no shell), its output discarded;
// true when it exits with status 0.
bool run_program(const std::string &program, const std::vector<std::string> &args)
{
    // An array of borrowed pointers ended by null, with the program's name first. The strings
    // belong to the parameters, which outlive the spawn call.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // A name with a slash is used as a path; one without is looked up on PATH.
    const bool searched = program.find('/') == std::string::npos;
    const int rc = searched ? posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ)
                            : posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    // Released before rc is tested, so a failed start frees it too.
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    // A signal may interrupt the wait, which is then repeated. Waiting also reaps the child and
    // ensures that it has ended before its output file is read.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    // A child killed by a signal has no exit status, so WIFEXITED has to hold first.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Read on every call, so a changed setting counts from the next encoding on. An empty value counts
// as unset.
std::string basisu_program()
{
    const char *setting = std::getenv("BASISU_EXECUTABLE");
    return setting && *setting ? setting : "basisu";
}

}  // namespace

std::vector<uint8_t> ktx2_source_pixels(const osg::Image *image)
{
    SourceImage src;
    return source_image(image, src) ? rgba_pixels(src) : std::vector<uint8_t>();
}

std::vector<uint8_t> jpeg_source_pixels(const osg::Image *image)
{
    SourceImage src;
    return source_image(image, src) ? rgb_pixels(src) : std::vector<uint8_t>();
}

// out is assigned only after everything has succeeded, so a failure leaves it as it was.
// Exceptions become false as well.
bool encode_ktx2(const std::vector<uint8_t> &rgba, int width, int height, std::vector<uint8_t> &out)
{
    try {
        if (rgba.empty() || width < 1 || height < 1) return false;
        // The TGA writer reads 4 x width x height bytes, 8192 for 64 x 32, and would run past the
        // end of a shorter vector. The product is formed in size_t because it may not fit an int.
        if (rgba.size() < 4 * static_cast<size_t>(width) * static_cast<size_t>(height)) return false;
        // Lives to the end of the try block, so both files exist while the encoder runs and are
        // removed on every way out.
        PrivateFolder folder;
        if (folder.path().empty()) return false;
        // The encoder reads the page from a TGA: the same pixels as a PNG
        // without deflating a file that is read once and removed.
        const fs::path source = folder.path() / "texture.tga";
        const fs::path target = folder.path() / "texture.ktx2";
        if (!stbi_write_tga(source.c_str(), width, height, 4, rgba.data())) return false;
        // Each argument reaches the program as its own string, so blanks in the temporary path
        // need no quoting.
        const std::vector<std::string> args = {"-ktx2", "-ktx2_no_zstandard", "-q", "128", "-mipmap", "-linear",
                                               "-file", source.string(), "-output_file", target.string()};
        if (!run_program(basisu_program(), args)) return false;
        std::ifstream in(target, std::ios::binary);
        if (!in) return false;
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // An exit status of 0 with an empty file still counts as a failure.
        if (bytes.empty()) return false;
        out = std::move(bytes);
        return true;
    } catch (...) {
        return false;
    }
}

bool encode_texture(const osg::Texture *texture, std::vector<uint8_t> &out, std::string &mime_type, bool ktx2)
{
    SourceImage src;
    const bool has_image = source_image(image_of(texture), src);
    if (ktx2 && has_image) {
        const std::vector<uint8_t> rgba = rgba_pixels(src);
        std::vector<uint8_t> encoded;
        if (!rgba.empty() && encode_ktx2(rgba, src.width, src.height, encoded)) {
            out = std::move(encoded);
            mime_type = "image/ktx2";
            return true;
        }
    }
    std::vector<uint8_t> rgb;
    int width = src.width, height = src.height;
    if (has_image) rgb = rgb_pixels(src);
    // Covers a missing image, an empty one and an unsupported format alike. Width and height are
    // replaced with the pixels, since the writer reads 3 x width x height bytes.
    if (rgb.empty()) {
        width = height = 256;
        rgb.assign(256 * 256 * 3, 255);
    }
    // append_bytes only adds to the end, so earlier content of the caller's vector has to go
    // first.
    out.clear();
    stbi_write_jpg_to_func(append_bytes, &out, width, height, 3, rgb.data(), 80);
    mime_type = "image/jpeg";
    return true;
}

}  // namespace varelto::tiles3d
