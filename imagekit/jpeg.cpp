// libjpeg-turbo glue: decode from a byte source (a file read piece by piece) at a reduced scale
// chosen from the requested size, capture an ICC profile from APP2 markers, and encode with a
// quality and optional input smoothing into output reserved as it grows. Both ask the image's
// stop check between rows. The setjmp and every libjpeg object stay inside this file.
// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t before it
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "imagekit/codecs.h"
#include "imagekit/rows.h"

namespace lum::image::codec {

namespace {

constexpr int kIccMarker = JPEG_APP0 + 2;
constexpr size_t kIccHeaderSize = 14;  // "ICC_PROFILE\0", piece number, piece count
constexpr char kIccSignature[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', '\0'};

struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

[[noreturn]] void OnError(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

void OnMessage(j_common_ptr) {}

// A progressive file with thousands of tiny scans costs minutes of CPU; stop it early.
void OnProgress(j_common_ptr cinfo) {
    if (!cinfo->is_decompressor) return;
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number > kMaxJpegScans) OnError(cinfo);
}

bool IsIccMarker(const jpeg_saved_marker_ptr m) {
    return m->marker == kIccMarker && m->data_length >= kIccHeaderSize &&
           std::memcmp(m->data, kIccSignature, sizeof kIccSignature) == 0;
}

// Joins the ICC pieces from the saved APP2 markers in their sequence order, whatever their
// order in the file. Missing, doubled or inconsistent pieces give no profile.
bool ReadIccProfile(j_decompress_ptr cinfo, std::vector<uint8_t>& profile) {
    profile.clear();
    int count = 0;
    bool seen[256] = {};
    size_t lengths[256] = {};
    for (auto m = cinfo->marker_list; m != nullptr; m = m->next) {
        if (!IsIccMarker(m)) continue;
        const int seq = m->data[12];
        const int n = m->data[13];
        if (count == 0) {
            count = n;
        } else if (n != count) {
            return false;
        }
        if (seq < 1 || seq > count || seen[seq]) return false;
        seen[seq] = true;
        lengths[seq] = m->data_length - kIccHeaderSize;
    }
    if (count == 0) return false;
    size_t offsets[256] = {};
    size_t total = 0;
    for (int seq = 1; seq <= count; ++seq) {
        if (!seen[seq]) return false;
        offsets[seq] = total;
        total += lengths[seq];
    }
    if (total == 0) return false;
    profile.resize(total);
    for (auto m = cinfo->marker_list; m != nullptr; m = m->next) {
        if (!IsIccMarker(m)) continue;
        const int seq = m->data[12];
        std::memcpy(profile.data() + offsets[seq], m->data + kIccHeaderSize,
                    m->data_length - kIccHeaderSize);
    }
    return true;
}

// A source manager on a ByteSource: a small buffer refilled at the read offset, so a file is
// never held whole and bytes after its end marker are never read.
constexpr size_t kSourceBuffer = 64 * 1024;

struct SourceManager {
    jpeg_source_mgr pub;
    ByteSource* source = nullptr;
    uint64_t offset = 0;
    std::vector<JOCTET> buffer;
};

SourceManager* Source(j_decompress_ptr cinfo) {
    return reinterpret_cast<SourceManager*>(cinfo->src);
}

void InitSource(j_decompress_ptr) {}

boolean FillInput(j_decompress_ptr cinfo) {
    SourceManager* m = Source(cinfo);
    size_t got = m->source->ReadAt(m->offset, m->buffer.data(), m->buffer.size());
    m->offset += got;
    if (got == 0) {
        // The end came early: an end marker lets libjpeg keep what it has.
        m->buffer[0] = 0xFF;
        m->buffer[1] = JPEG_EOI;
        got = 2;
    }
    m->pub.next_input_byte = m->buffer.data();
    m->pub.bytes_in_buffer = got;
    return TRUE;
}

void SkipInput(j_decompress_ptr cinfo, long count) {
    if (count <= 0) return;
    SourceManager* m = Source(cinfo);
    auto n = static_cast<size_t>(count);
    if (n <= m->pub.bytes_in_buffer) {
        m->pub.next_input_byte += n;
        m->pub.bytes_in_buffer -= n;
        return;
    }
    m->offset += n - m->pub.bytes_in_buffer;
    m->pub.bytes_in_buffer = 0;
    m->pub.next_input_byte = m->buffer.data();
}

void TermSource(j_decompress_ptr) {}

void UseSource(j_decompress_ptr cinfo, SourceManager& m, ByteSource& source) {
    m.source = &source;
    m.offset = 0;
    m.buffer.resize(kSourceBuffer);
    m.pub.init_source = InitSource;
    m.pub.fill_input_buffer = FillInput;
    m.pub.skip_input_data = SkipInput;
    m.pub.resync_to_restart = jpeg_resync_to_restart;
    m.pub.term_source = TermSource;
    m.pub.bytes_in_buffer = 0;
    m.pub.next_input_byte = nullptr;
    cinfo->src = &m.pub;
}

// The scale denominator for the requested size: the smaller of the two ratios of full size to
// request must exceed 2, 4 or 8. A height of 0 leaves the width alone to decide.
int ChooseScale(double full_w, double full_h, int want_w, int want_h, int current) {
    if (want_w == 0) return current;
    const double inf = std::numeric_limits<double>::infinity();
    const double rw = want_w > 0 ? full_w / want_w : inf;
    const double rh = want_h > 0 ? full_h / want_h : inf;
    const double ratio = rw < rh ? rw : rh;
    if (ratio > 8) return 8;
    if (ratio > 4) return 4;
    if (ratio > 2) return 2;
    return current;
}

// CMYK as JPEG files hold it (Adobe files store it inverted) to BGR.
void CmykRowToBgr(const uint8_t* in, uint8_t* out, int width, bool inverted) {
    for (int x = 0; x < width; ++x, in += 4, out += 3)
        detail::CmykToBgr(in[0], in[1], in[2], in[3], inverted, out);
}

// Everything the decode keeps across the setjmp lives here, outside the jumping function's
// locals, so a jump back leaves it in a known state.
struct DecodeState {
    jpeg_decompress_struct cinfo;
    ErrorManager errors;
    jpeg_progress_mgr progress;
    SourceManager source;
    std::vector<uint8_t> profile;
    std::vector<uint8_t> cmyk_row;
    std::vector<uint8_t> sample_row;
    detail::RowPipeline rows;
    bool created = false;
    bool pixels = false;
    // Rows go straight into the image, made without clearing: those not reached are cleared.
    bool direct = false;
    JDIMENSION rows_done = 0;
};

bool RunDecode(DecodeState& s, ByteSource& source, Image& image) {
    jpeg_decompress_struct& cinfo = s.cinfo;
    if (setjmp(s.errors.jump)) {
        s.rows.Finish();
        if (s.direct) image.ClearRowsFrom(static_cast<int>(s.rows_done));
        return s.pixels && s.rows_done > 0;
    }
    jpeg_create_decompress(&cinfo);
    s.created = true;
    cinfo.progress = &s.progress;
    // Memory for the whole-image buffers of progressive files stays within the budget.
    cinfo.mem->max_memory_to_use =
        static_cast<long>(std::min<uint64_t>(image.PixelBudget() * 8, 1ull << 40));
    UseSource(&cinfo, s.source, source);
    jpeg_save_markers(&cinfo, kIccMarker, 0xFFFF);
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) return false;
    ReadIccProfile(&cinfo, s.profile);

    cinfo.scale_num = 1;
    cinfo.scale_denom = 1;
    jpeg_calc_output_dimensions(&cinfo);
    const int scale =
        ChooseScale(cinfo.output_width, cinfo.output_height, image.GetJpegDecodeWidth(),
                    image.GetJpegDecodeHeight(), image.GetJpegScale());
    image.SetJpegScale(scale);
    cinfo.scale_denom = static_cast<unsigned>(scale > 0 ? scale : 1);

    const int components = cinfo.num_components;
    // Colours go through the row stage when they are to be converted by the embedded profile.
    const bool managed = image.ConvertsToSrgb() && !s.profile.empty() &&
                         (cinfo.jpeg_color_space == JCS_GRAYSCALE ||
                          cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK);
    // Colour files keep their profile for after the caller's shrink.
    const bool deferred = image.ConvertsToSrgb() && !s.profile.empty() && !managed;
    detail::RowFormat format;
    bool cmyk = false;
    switch (cinfo.jpeg_color_space) {
        case JCS_GRAYSCALE:
            cinfo.out_color_space = JCS_GRAYSCALE;
            format.layout = detail::Layout::Grey;
            break;
        case JCS_CMYK:
        case JCS_YCCK:
            cinfo.out_color_space = JCS_CMYK;
            cmyk = true;
            format.layout = detail::Layout::Cmyk;
            // Adobe's files store CMYK inverted.
            format.inverted = cinfo.saw_Adobe_marker;
            break;
        default:
            cinfo.out_color_space = managed ? JCS_RGB : JCS_EXT_BGR;
            format.layout = detail::Layout::Rgb;
            break;
    }
    // A decode size means the caller scales the result further, so the cheaper upsampling
    // loses nothing visible; a plain decode keeps the smooth one.
    if (image.GetJpegDecodeWidth() != 0) cinfo.do_fancy_upsampling = FALSE;
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_calc_output_dimensions(&cinfo);
    // The pixel limit is on what is decoded at this scale; what the full size would cost in
    // coefficients is the memory budget's to judge (below).
    if (static_cast<uint64_t>(cinfo.output_width) * cinfo.output_height > image.PixelBudget())
        return false;

    // What the decode holds: the source's bytes in memory, the output, and for a file of
    // several scans the coefficients of every block at full size until the last scan is in.
    uint64_t cost = source.HeldBytes() + kSourceBuffer + static_cast<uint64_t>(cinfo.output_width) * cinfo.output_height *
                               (cinfo.out_color_space == JCS_GRAYSCALE ? 1 : 3);
    if (cinfo.progressive_mode || cinfo.comps_in_scan < cinfo.num_components) {
        for (int i = 0; i < cinfo.num_components; ++i) {
            const jpeg_component_info& c = cinfo.comp_info[i];
            const uint64_t across = (c.width_in_blocks + c.h_samp_factor - 1) /
                                    c.h_samp_factor * c.h_samp_factor;
            const uint64_t down = (c.height_in_blocks + c.v_samp_factor - 1) /
                                  c.v_samp_factor * c.v_samp_factor;
            cost += across * down * sizeof(JBLOCK);
        }
    }
    if (!image.ReserveDecodeMemory(cost)) return false;

    jpeg_start_decompress(&cinfo);
    const int width = static_cast<int>(cinfo.output_width);
    const int height = static_cast<int>(cinfo.output_height);
    if (managed) {
        if (!s.rows.Begin(image, width, height, format, s.profile, nullptr, false)) return false;
        s.pixels = true;
        image.SetIccProfile(std::move(s.profile));
        s.sample_row.resize(static_cast<size_t>(width) * cinfo.output_components);
        while (cinfo.output_scanline < cinfo.output_height) {
            if (image.StopRequested()) {
                s.rows.Finish();
                return false;
            }
            JSAMPROW target = s.sample_row.data();
            if (jpeg_read_scanlines(&cinfo, &target, 1) != 1) break;
            s.rows.Put(s.sample_row.data());
            s.rows_done = cinfo.output_scanline;
        }
        s.rows.Finish();
        jpeg_finish_decompress(&cinfo);
        jpeg_destroy_decompress(&cinfo);
        s.created = false;
        image.SetJpegComponents(components);
        return true;
    }
    if (!image.CreateForRows(width, height, cinfo.out_color_space == JCS_GRAYSCALE ? 8 : 24))
        return false;
    s.pixels = true;
    s.direct = true;
    if (deferred) image.SetPendingProfile(s.profile);
    image.SetIccProfile(std::move(s.profile));
    if (cmyk) s.cmyk_row.resize(static_cast<size_t>(width) * 4);
    const bool inverted = cinfo.saw_Adobe_marker;

    while (cinfo.output_scanline < cinfo.output_height) {
        if (image.StopRequested()) return false;
        uint8_t* row = image.TopRow(static_cast<int>(cinfo.output_scanline));
        JSAMPROW target = cmyk ? s.cmyk_row.data() : row;
        if (jpeg_read_scanlines(&cinfo, &target, 1) != 1) break;
        if (cmyk) CmykRowToBgr(s.cmyk_row.data(), row, width, inverted);
        s.rows_done = cinfo.output_scanline;
    }
    image.ClearRowsFrom(static_cast<int>(s.rows_done));
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    s.created = false;
    image.SetJpegComponents(components);
    return true;
}

}  // namespace

bool DecodeJpeg(ByteSource& source, Image& image) {
    if (source.Size() == 0) return false;
    DecodeState s;
    s.cinfo.err = jpeg_std_error(&s.errors.pub);
    s.errors.pub.error_exit = OnError;
    s.errors.pub.output_message = OnMessage;
    s.progress.progress_monitor = OnProgress;
    const bool ok = RunDecode(s, source, image);
    if (s.created) jpeg_destroy_decompress(&s.cinfo);
    return ok;
}

namespace {

// A destination manager that appends to a vector in growing blocks, each reserved in the
// image's memory budget before it is allocated; no room (or a stop) ends the encode.
struct Destination {
    jpeg_destination_mgr pub;
    const Image* image = nullptr;
    std::vector<uint8_t>* out = nullptr;
    bool refused = false;
};

constexpr size_t kFirstOutputBlock = 256 * 1024;

Destination* Dest(j_compress_ptr cinfo) { return reinterpret_cast<Destination*>(cinfo->dest); }

// Makes room for more output after the size bytes written so far.
bool GrowOutput(j_compress_ptr cinfo, size_t size) {
    Destination* d = Dest(cinfo);
    std::vector<uint8_t>& out = *d->out;
    const size_t more = std::max(kFirstOutputBlock, out.size() / 2);
    if (!d->image->ReserveMore(more)) {
        d->refused = true;
        return false;
    }
    out.reserve(size + more);  // exactly what was reserved, not the vector's doubling
    out.resize(size + more);
    d->pub.next_output_byte = out.data() + size;
    d->pub.free_in_buffer = more;
    return true;
}

void InitDestination(j_compress_ptr cinfo) {
    Dest(cinfo)->out->clear();
    if (!GrowOutput(cinfo, 0)) OnError(reinterpret_cast<j_common_ptr>(cinfo));
}

boolean EmptyOutput(j_compress_ptr cinfo) {
    // libjpeg asks when the whole block is full.
    if (!GrowOutput(cinfo, Dest(cinfo)->out->size())) OnError(reinterpret_cast<j_common_ptr>(cinfo));
    return TRUE;
}

void TermDestination(j_compress_ptr cinfo) {
    Destination* d = Dest(cinfo);
    d->out->resize(d->out->size() - d->pub.free_in_buffer);
}

struct EncodeState {
    jpeg_compress_struct cinfo;
    ErrorManager errors;
    Destination dest;
    bool created = false;
};

bool RunEncode(EncodeState& s, const Image& image, std::vector<uint8_t>& out) {
    jpeg_compress_struct& cinfo = s.cinfo;
    if (setjmp(s.errors.jump)) return false;
    jpeg_create_compress(&cinfo);
    s.created = true;
    s.dest.image = &image;
    s.dest.out = &out;
    s.dest.pub.init_destination = InitDestination;
    s.dest.pub.empty_output_buffer = EmptyOutput;
    s.dest.pub.term_destination = TermDestination;
    cinfo.dest = &s.dest.pub;
    cinfo.image_width = static_cast<JDIMENSION>(image.Width());
    cinfo.image_height = static_cast<JDIMENSION>(image.Height());
    const bool grey = image.Bpp() == 8;
    cinfo.input_components = grey ? 1 : 3;
    cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_EXT_BGR;
    jpeg_set_defaults(&cinfo);
    int quality = image.GetJpegQuality();
    quality = quality < 0 ? 0 : quality > 100 ? 100 : quality;
    jpeg_set_quality(&cinfo, quality, TRUE);
    if (image.GetJpegOptions() & kJpegOptionSmoothing)
        cinfo.smoothing_factor = kJpegSmoothingFactor;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        if (image.StopRequested()) return false;
        JSAMPROW row = const_cast<JSAMPROW>(image.TopRow(static_cast<int>(cinfo.next_scanline)));
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    return true;
}

}  // namespace

bool EncodeJpeg(const Image& image, std::vector<uint8_t>& out) {
    out.clear();
    if (!image.Valid()) return false;
    if (image.Bpp() == 8 && !image.IsGrey()) return false;
    EncodeState s;
    s.cinfo.err = jpeg_std_error(&s.errors.pub);
    s.errors.pub.error_exit = OnError;
    s.errors.pub.output_message = OnMessage;
    const bool ok = RunEncode(s, image, out);
    if (s.created) jpeg_destroy_compress(&s.cinfo);
    if (!ok) std::vector<uint8_t>().swap(out);
    return ok && !out.empty();
}

}  // namespace lum::image::codec
