// Colour management through Little CMS 2: ICC profiles from memory or the built-in sRGB, their
// description text, and 8-bit BGR transforms applied in place. Objects free themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imagekit/image.h"

namespace lum::image {

class ColorProfile {
public:
    ColorProfile() = default;
    // An invalid profile when the bytes are not one Little CMS can open.
    static ColorProfile FromMemory(const std::vector<uint8_t>& bytes);
    static ColorProfile Srgb();
    bool Valid() const { return handle_ != nullptr; }
    // The profile description for English/USA, at most 63 characters; empty when missing.
    std::string Description() const;
    void* handle() const { return handle_.get(); }

private:
    struct Closer {
        void operator()(void* p) const;
    };
    std::unique_ptr<void, Closer> handle_;
};

// Whether a description names sRGB, ignoring ASCII letter case.
bool DescribesSrgb(const std::string& description);

// Whether the profile is sRGB by its content: an RGB profile whose colorants and tone curves
// are those of sRGB. Its name does not count.
bool IsSrgbProfile(const ColorProfile& profile);

class ColorTransform {
public:
    ColorTransform() = default;
    // 8-bit BGR to 8-bit BGR, perceptual intent. Invalid when Little CMS cannot make it.
    static ColorTransform Create(const ColorProfile& from, const ColorProfile& to);
    bool Valid() const { return handle_ != nullptr; }
    // Transforms pixels BGR triples in place.
    void Apply(uint8_t* bgr, size_t pixels) const;
    // Transforms every row of the image, raising it to 24 bits first. False when invalid.
    bool Apply(Image& image) const;

private:
    struct Deleter {
        void operator()(void* p) const;
    };
    std::unique_ptr<void, Deleter> handle_;
};

}  // namespace lum::image
