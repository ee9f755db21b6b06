// Little CMS 2 glue: profiles, descriptions and in-place BGR transforms.
#include "imagekit/color.h"

#include <lcms2.h>

#include <cmath>
#include <mutex>

namespace lum::image {

namespace {

// Little CMS reports errors through a process-wide handler; failures are seen by results.
void Silence() {
    static std::once_flag once;
    // The handler is process-wide, so it is set once however many threads open profiles; failures
    // are then judged from null handles and zero returns.
    std::call_once(once, [] { cmsSetLogErrorHandler(nullptr); });
}

}  // namespace

void ColorProfile::Closer::operator()(void* p) const {
    cmsCloseProfile(static_cast<cmsHPROFILE>(p));
}

ColorProfile ColorProfile::FromMemory(const std::vector<uint8_t>& bytes) {
    Silence();
    ColorProfile profile;
    // Little CMS takes the size as a 32-bit count, so an empty or larger buffer gives an invalid
    // profile without calling it.
    if (bytes.empty() || bytes.size() > UINT32_MAX) return profile;
    profile.handle_.reset(
        cmsOpenProfileFromMem(bytes.data(), static_cast<cmsUInt32Number>(bytes.size())));
    return profile;
}

ColorProfile ColorProfile::Srgb() {
    Silence();
    ColorProfile profile;
    profile.handle_.reset(cmsCreate_sRGBProfile());
    return profile;
}

std::string ColorProfile::Description() const {
    if (!Valid()) return {};
    char text[64] = {};
    const cmsUInt32Number n =
        cmsGetProfileInfoASCII(static_cast<cmsHPROFILE>(handle_.get()), cmsInfoDescription, "eng",
                               "USA", text, sizeof text);
    if (n == 0) return {};
    // Forces termination in case the text filled all 64 bytes, so the result holds at most 63
    // characters.
    text[sizeof text - 1] = '\0';
    return text;
}

// Lower-cases A to Z only and looks for the substring, so "sRGB IEC61966-2.1" gives true, as does
// any text that merely contains those four letters.
bool DescribesSrgb(const std::string& description) {
    std::string lower = description;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower.find("srgb") != std::string::npos;
}

namespace {

// A tag missing from either profile counts as different; X, Y and Z must each lie within 0.002.
bool SameXyz(cmsHPROFILE a, cmsHPROFILE b, cmsTagSignature tag) {
    const auto* x = static_cast<const cmsCIEXYZ*>(cmsReadTag(a, tag));
    const auto* y = static_cast<const cmsCIEXYZ*>(cmsReadTag(b, tag));
    constexpr double kClose = 0.002;  // well below any other working space's difference
    return x != nullptr && y != nullptr && std::fabs(x->X - y->X) < kClose &&
           std::fabs(x->Y - y->Y) < kClose && std::fabs(x->Z - y->Z) < kClose;
}

// Samples both curves at 33 points, 0, 1/32 and so on up to 1, and fails at the first output
// differing by more than 0.002; a missing curve on either side fails.
bool SameCurve(cmsHPROFILE a, cmsHPROFILE b, cmsTagSignature tag) {
    const auto* x = static_cast<const cmsToneCurve*>(cmsReadTag(a, tag));
    const auto* y = static_cast<const cmsToneCurve*>(cmsReadTag(b, tag));
    if (x == nullptr || y == nullptr) return false;
    for (int i = 0; i <= 32; ++i) {
        const float v = static_cast<float>(i) / 32;
        if (std::fabs(cmsEvalToneCurveFloat(x, v) - cmsEvalToneCurveFloat(y, v)) > 0.002f)
            return false;
    }
    return true;
}

}  // namespace

bool IsSrgbProfile(const ColorProfile& profile) {
    if (!profile.Valid()) return false;
    const auto p = static_cast<cmsHPROFILE>(profile.handle());
    // Only a matrix-shaper RGB profile can be compared colorant by colorant.
    if (cmsGetColorSpace(p) != cmsSigRgbData || !cmsIsMatrixShaper(p)) return false;
    // Lookup tables would take precedence over the matrix and curves.
    if (cmsIsTag(p, cmsSigAToB0Tag) || cmsIsTag(p, cmsSigBToA0Tag)) return false;
    // The reference is built afresh on each call and freed on return.
    const ColorProfile srgb = ColorProfile::Srgb();
    const auto s = static_cast<cmsHPROFILE>(srgb.handle());
    return SameXyz(p, s, cmsSigRedColorantTag) && SameXyz(p, s, cmsSigGreenColorantTag) &&
           SameXyz(p, s, cmsSigBlueColorantTag) && SameCurve(p, s, cmsSigRedTRCTag) &&
           SameCurve(p, s, cmsSigGreenTRCTag) && SameCurve(p, s, cmsSigBlueTRCTag);
}

void Image::ConvertPendingToSrgb() {
    if (pending_profile_.empty()) return;
    const ColorProfile source = ColorProfile::FromMemory(pending_profile_);
    // The bytes are dropped, capacity included, before any check, so a second call finds nothing
    // to do even when this one skips the conversion.
    std::vector<uint8_t>().swap(pending_profile_);
    if (!source.Valid() || !Valid()) return;
    // The transform is BGR to BGR, so a profile of another colour space, grey or CMYK say, leaves
    // the pixels as they are.
    if (cmsGetColorSpace(static_cast<cmsHPROFILE>(source.handle())) != cmsSigRgbData) return;
    if (IsSrgbProfile(source)) return;
    const ColorTransform transform = ColorTransform::Create(source, ColorProfile::Srgb());
    // A transform Little CMS cannot build leaves the pixels unchanged.
    if (transform.Valid()) transform.Apply(*this);
}

void ColorTransform::Deleter::operator()(void* p) const {
    cmsDeleteTransform(static_cast<cmsHTRANSFORM>(p));
}

ColorTransform ColorTransform::Create(const ColorProfile& from, const ColorProfile& to) {
    ColorTransform t;
    if (!from.Valid() || !to.Valid()) return t;
    Silence();
    // The same layout on both sides lets Apply write over its own input.
    t.handle_.reset(cmsCreateTransform(static_cast<cmsHPROFILE>(from.handle()), TYPE_BGR_8,
                                       static_cast<cmsHPROFILE>(to.handle()), TYPE_BGR_8,
                                       INTENT_PERCEPTUAL, 0));
    return t;
}

void ColorTransform::Apply(uint8_t* bgr, size_t pixels) const {
    if (!Valid() || pixels == 0) return;
    // Little CMS counts pixels in 32 bits.
    constexpr size_t kStep = size_t{1} << 30;
    for (size_t done = 0; done < pixels; done += kStep) {
        const size_t n = std::min(kStep, pixels - done);
        cmsDoTransform(static_cast<cmsHTRANSFORM>(handle_.get()), bgr + done * 3, bgr + done * 3,
                       static_cast<cmsUInt32Number>(n));
    }
}

bool ColorTransform::Apply(Image& image) const {
    if (!Valid() || !image.Valid()) return false;
    // A palette image is widened through its palette first; when that fails, for instance for lack
    // of budget, nothing is transformed.
    if (image.Bpp() != 24 && !image.IncreaseBpp(24)) return false;
    // The rows lie one after the other without padding, so one call does them all.
    Apply(image.TopRow(0), static_cast<size_t>(image.Width()) * image.Height());
    return true;
}

}  // namespace lum::image
