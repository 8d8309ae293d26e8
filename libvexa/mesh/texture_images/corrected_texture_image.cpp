/*
 * Turns a photo record into the 8-bit, corrected pixels and validity mask that texturing samples,
 * and derives a smoothed gradient from them on request. Loading reads the file, narrows 16-bit
 * samples, sizes the mask and then corrects in place, trying the GPU for large photos and falling
 * back to the engine on the CPU. The gradient is computed later from the corrected pixels and
 * stored in the image under gradient_lock, so threads sharing one image share one result.
 */
#include "mesh/texture_images/corrected_texture_image.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "cameras/images/image_files.h"
#include "dense/gpu/texture_image.h"
#include "vexa/cameras.h"

namespace varelto::mvs {

// The constructor and destructor pair vexa_init_image with vexa_free_image; since the type cannot
// be copied, the buffer is freed once.
CorrectedTextureImage::CorrectedTextureImage() { vexa_init_image(&image); }

CorrectedTextureImage::~CorrectedTextureImage() { vexa_free_image(&image); }

// The gradient is charged in advance, whether or not it exists yet, so a cached image never
// outgrows its charge later. A 10 x 10 image of three channels costs 400 + 300 + 100 = 800 bytes.
// Negative dimensions count as 0 instead of wrapping to huge unsigned values.
uint64_t CorrectedTextureImage::charge() const
{
    const uint64_t pixels = static_cast<uint64_t>(std::max(image.width, 0)) * std::max(image.height, 0);
    // After 16-bit samples are narrowed, size is smaller than the buffer really held, so the
    // larger of size and capacity is charged.
    const uint64_t buffer = static_cast<uint64_t>(std::max(std::max(image.size, image.capacity), 0));
    return pixels * 4 + buffer + mask.capacity();
}

TextureGpuHooks &texture_gpu_hooks()
{
    // One instance for the whole process, so a hook stays in force until it is cleared.
    static TextureGpuHooks hooks;
    return hooks;
}

namespace {

// 16-bit samples to their high bytes, in place (the buffer keeps its
// capacity); every later stage reads bytes.
bool to_8bit(Mat &m)
{
    if (m.depth == 1) return true;
    if (m.depth != 2) return false;
    const int64_t samples = static_cast<int64_t>(m.width) * m.height * m.channels;
    const auto *in = reinterpret_cast<const uint16_t *>(m.data);
    // Going forwards is what makes this work in place: sample i is read from bytes 2i and 2i + 1
    // and written to byte i, which no later sample still needs. 0x20ff becomes 0x20.
    for (int64_t i = 0; i < samples; ++i) m.data[i] = static_cast<uint8_t>(in[i] >> 8);
    m.depth = 1;
    // The size must follow the narrowing, as the GPU correction compares its output with it.
    m.size = static_cast<int32_t>(samples);
    return true;
}

}  // namespace

// Lens terms come from the camera, colour terms from the photo. A false return leaves the image as
// it was, so the caller can still correct it on the CPU.
bool correct_texture_image_gpu(vexa_t *ctx, const pht_t &photo, CorrectedTextureImage &image)
{
    Mat &m = image.image;
    if (m.depth != 1 || m.channels < 3 || m.channels > 4) return false;
    const cam_t *cam = vexa_get_cam(ctx, photo.icam);
    if (!cam) return false;
    const cam_param_t &c = cam->calib;
    cuda::ImageCorrection k{};
    k.width = c.width;
    k.height = c.height;
    k.type = c.type;
    k.fx = c.fx;
    k.fy = c.fy;
    k.cx = c.cx;
    k.cy = c.cy;
    k.k1 = c.k1;
    k.k2 = c.k2;
    k.k3 = c.k3;
    k.k4 = c.k4;
    k.p1 = c.p1;
    k.p2 = c.p2;
    k.a1 = photo.a1;
    k.a2 = photo.a2;
    k.a3 = photo.a3;
    k.b1 = photo.hb1;
    k.b2 = photo.hb2;
    k.b3 = photo.hb3;
    // The results go to separate buffers, because a half-written image would then be corrected a
    // second time by the fallback.
    std::vector<uint8_t> pixels, mask;
    if (!cuda::correct_texture_image(m.data, m.width, m.height, m.channels, k, &pixels, &mask)) return false;
    // The copy below writes into the existing buffer, so the sizes must match exactly; the mask
    // must therefore be allocated before this call.
    if (pixels.size() != static_cast<size_t>(m.size) || mask.size() != image.mask.size()) return false;
    std::copy(pixels.begin(), pixels.end(), m.data);
    image.mask = std::move(mask);
    return true;
}

TextureImagePtr load_corrected_texture_image(vexa_t *ctx, int photo_id)
{
    if (!ctx) return nullptr;
    const pht_t *photo = vexa_get_pht(ctx, photo_id);
    if (!photo || !photo->path[0]) return nullptr;
    auto out = std::make_shared<CorrectedTextureImage>();
    Mat &m = out->image;
    // 16-bit PNGs are read as 16-bit TIFFs are, for their high bytes below.
    if (images::load_image_file(&m, photo->path, true) != 1 || !m.data || m.width <= 0 || m.height <= 0 ||
        m.channels < 3 || m.size == 0)
        return nullptr;
    if (!to_8bit(m)) return nullptr;
    // Both correction paths rely on this size: the GPU one compares against it, the engine writes
    // through the raw pointer.
    out->mask.assign(static_cast<size_t>(m.width) * m.height, 0);
    const int64_t pixels = static_cast<int64_t>(m.width) * m.height;
    bool corrected = false;
    // The limit itself counts as large: 256 x 256 = 65,536 pixels tries the GPU, 200 x 300 =
    // 60,000 does not.
    if (pixels >= kTextureGpuMinPixels) {
        const auto &hook = texture_gpu_hooks().correct;
        corrected = hook ? hook(ctx, *photo, *out) : correct_texture_image_gpu(ctx, *photo, *out);
    }
    if (!corrected) corrected = vexa_correct_image_with_mask(ctx, photo_id, &m, out->mask.data()) == 1;
    return corrected ? out : nullptr;
}

GradientImage cpu_texture_gradient(const uint8_t *pixels, int width, int height, int channels)
{
    GradientImage g;
    if (!pixels || width <= 0 || height <= 0 || channels < 3) return g;
    cv::Mat grey(height, width, CV_32F);
    for (int y = 0; y < height; ++y) {
        const uint8_t *p = pixels + static_cast<size_t>(y) * width * channels;
        float *o = grey.ptr<float>(y);
        for (int x = 0; x < width; ++x, p += channels)
            o[x] = (0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2]) / 255.0f;
    }
    cv::Mat gx, gy, magnitude;
    // A 3 x 3 Sobel answers a slope of 1 per pixel with 8, so the factor 0.125 turns the result
    // back into change per pixel.
    cv::Sobel(grey, gx, CV_32F, 1, 0, 3, 0.125, 0, cv::BORDER_REFLECT_101);
    cv::Sobel(grey, gy, CV_32F, 0, 1, 3, 0.125, 0, cv::BORDER_REFLECT_101);
    cv::magnitude(gx, gy, magnitude);
    // Blurred straight into the kept values (rows without padding).
    auto values = std::make_shared<std::vector<float>>(static_cast<size_t>(width) * height);
    // This header only borrows the vector's memory. The blur writes there because size and type
    // already match; with a mismatch OpenCV would allocate its own buffer and the vector would
    // stay zero.
    cv::Mat blurred(height, width, CV_32F, values->data());
    // A sigma of 0 lets OpenCV derive it from the kernel size: 0.3 x (7 - 1) + 0.8 = 2.6.
    cv::GaussianBlur(magnitude, blurred, cv::Size(15, 15), 0, 0, cv::BORDER_REFLECT_101);
    g.width = width;
    g.height = height;
    g.values = std::move(values);
    return g;
}

GradientImage texture_gradient_image(CorrectedTextureImage &image, bool gpu_allowed)
{
    // Held through the whole computation, so a second thread waits and then takes the stored
    // result instead of computing it again.
    std::lock_guard<std::mutex> lock(image.gradient_lock);
    if (!image.gradient.empty()) return image.gradient;
    const Mat &m = image.image;
    if (m.depth != 1) return {};
    const int64_t pixels = static_cast<int64_t>(m.width) * m.height;
    if (gpu_allowed && pixels >= kTextureGpuMinPixels && m.channels <= 4) {
        // The negative sigma makes OpenCV derive the same 2.6 as the CPU blur, so both paths
        // smooth alike.
        const cv::Mat kernel = cv::getGaussianKernel(15, -1, CV_32F);
        auto values = std::make_shared<std::vector<float>>();
        if (cuda::gradient_magnitude(m.data, m.width, m.height, m.channels, kernel.ptr<float>(), values.get()) &&
            values->size() == static_cast<size_t>(pixels)) {
            image.gradient = GradientImage{m.width, m.height, std::move(values)};
            image.gradient_on_gpu = true;
            return image.gradient;
        }
    }
    image.gradient = cpu_texture_gradient(m.data, m.width, m.height, m.channels);
    return image.gradient;
}

}  // namespace varelto::mvs
