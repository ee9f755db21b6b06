// Exiv2 glue for the image pipelines: orientation text and raw-file previews.
#include "imagekit/exif.h"

#include <locale.h>

#include <exception>
#include <exiv2/exiv2.hpp>
#include <mutex>

namespace lum::image {

namespace {

// Exiv2 translates printed values through gettext; the callers compare them with English
// texts, so messages are read in the C locale on this thread for the duration of the read.
class CMessages {
public:
    CMessages() {
        static locale_t c_messages = [] {
            locale_t base = duplocale(LC_GLOBAL_LOCALE);
            locale_t made = base ? newlocale(LC_MESSAGES_MASK, "C", base) : nullptr;
            if (made == nullptr && base != nullptr) freelocale(base);
            return made;
        }();
        if (c_messages != nullptr) previous_ = uselocale(c_messages);
    }
    ~CMessages() {
        if (previous_ != nullptr) uselocale(previous_);
    }
    CMessages(const CMessages&) = delete;
    CMessages& operator=(const CMessages&) = delete;

private:
    locale_t previous_ = nullptr;
};

// XMP namespaces met while decoding are registered in a table shared by all threads; the lock
// serialises that (the first initialisation in the process wins, so a program may install its own).
void LockXmp(void*, bool lock) {
    static std::mutex mutex;
    lock ? mutex.lock() : mutex.unlock();
}

void InitialiseOnce() {
    static std::once_flag once;
    std::call_once(once, [] { Exiv2::XmpParser::initialize(LockXmp, nullptr); });
}

}  // namespace

ExifRead ReadExif(const std::string& path, bool want_preview) {
    InitialiseOnce();
    CMessages messages;
    ExifRead result;
    try {
        Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(path);
        if (image.get() == nullptr) {
            result.error = "cannot open " + path;
            return result;
        }
        image->readMetadata();
        Exiv2::ExifData& exif = image->exifData();
        const auto found = Exiv2::orientation(exif);
        if (found != exif.end()) result.orientation = found->print(&exif);
        if (want_preview) {
            Exiv2::PreviewManager previews(*image);
            const Exiv2::PreviewPropertiesList list = previews.getPreviewProperties();
            const Exiv2::PreviewProperties* best = nullptr;
            for (const auto& p : list)
                if (p.extension_ == ".jpg" && p.width_ > (best ? best->width_ : 0)) best = &p;
            if (best != nullptr) {
                const Exiv2::PreviewImage preview = previews.getPreviewImage(*best);
                const Exiv2::byte* data = preview.pData();
                if (data != nullptr && preview.size() > 0) {
                    result.preview.assign(data, data + preview.size());
                    result.has_preview = true;
                }
            }
        }
        result.ok = true;
    } catch (const Exiv2::AnyError& e) {
        result.error = e.what();
    } catch (const std::exception& e) {
        result.error = e.what();
    }
    return result;
}

int OrientationFromText(const std::string& text) {
    static const char* const kTexts[] = {"top, left",    "top, right",    "bottom, right",
                                         "bottom, left", "left, top",     "right, top",
                                         "right, bottom", "left, bottom"};
    for (int i = 0; i < 8; ++i)
        if (text == kTexts[i]) return i + 1;
    return 1;
}

}  // namespace lum::image
