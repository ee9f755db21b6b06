// libxslt glue: parsed stylesheets shared between client threads, reparsed when a file
// changes; the security preferences, the document loader and the external entity loader that
// keep a stylesheet inside the web folder; the bounds on how many transforms run at once, on
// their memory (counted through libxml2's allocator hooks) and on their time.
#include "webapp/page_transform.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlIO.h>
#include <libxml/uri.h>
#include <libxml/xmlerror.h>
#include <libxslt/documents.h>
#include <libxslt/imports.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>
#include <malloc.h>
#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/log.h"

namespace lum {

namespace {

// What one file looked like when it was read, to see whether it changed since.
struct FileStamp {
    std::string path;
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};

    static FileStamp Of(const std::string& path) {
        FileStamp stamp;
        stamp.path = path;
        struct stat st {};
        if (stat(path.c_str(), &st) == 0) {
            stamp.exists = true;
            stamp.dev = st.st_dev;
            stamp.ino = st.st_ino;
            stamp.size = st.st_size;
            stamp.mtime = st.st_mtim;
            stamp.ctime = st.st_ctim;
        }
        return stamp;
    }
    bool operator==(const FileStamp& other) const {
        return exists == other.exists && dev == other.dev && ino == other.ino &&
               size == other.size && mtime.tv_sec == other.mtime.tv_sec &&
               mtime.tv_nsec == other.mtime.tv_nsec && ctime.tv_sec == other.ctime.tv_sec &&
               ctime.tv_nsec == other.ctime.tv_nsec;
    }
};

// One version of a stylesheet: parsed, or the error of its parse.
struct Compiled {
    xsltStylesheetPtr sheet = nullptr;
    std::vector<FileStamp> files;  // the stylesheet and every file it includes or imports
    std::string error;
    std::mutex loggedMutex;
    std::set<std::string> logged;  // transform errors already logged for this version

    ~Compiled() {
        if (sheet != nullptr) xsltFreeStylesheet(sheet);
    }
    bool Unchanged() const {
        for (const FileStamp& stamp : files) {
            if (!(FileStamp::Of(stamp.path) == stamp)) return false;
        }
        return !files.empty();
    }
    // True the first time this message is seen for this version.
    bool FirstTime(const std::string& message) {
        std::lock_guard<std::mutex> lock(loggedMutex);
        return logged.insert(message).second;
    }
};

// The memory a running transform has: what its thread allocated through libxml2 less what it
// freed, and what it holds of the shared budget. Blocks freed on another thread are not seen.
struct Meter {
    long long used = 0;
    size_t reserved = 0;
    bool outOfBudget = false;  // the budget could not give more
    bool tooBig = false;       // it would need more than the whole budget alone
    bool late = false;         // it ran past its deadline
    std::chrono::steady_clock::time_point deadline;
    unsigned steps = 0;
};
thread_local Meter* t_meter = nullptr;

// How many transforms run and how much of the memory budget they hold.
class Budget {
public:
    // Waits until there is a place and `want` bytes (at most the whole budget); false when
    // that took longer than the limits' wait. The bytes granted are in granted.
    bool Enter(size_t want, size_t& granted) {
        std::unique_lock<std::mutex> lock(mutex_);
        const PageTransformLimits limits = limits_;
        const unsigned places = limits.concurrent != 0
                                    ? limits.concurrent
                                    : std::max(1u, std::thread::hardware_concurrency());
        granted = std::min(want, limits.memory);
        const bool entered = changed_.wait_for(lock, limits.wait, [&] {
            return running_ < places && reserved_ + granted <= limits_.memory;
        });
        if (!entered) return false;
        ++running_;
        reserved_ += granted;
        return true;
    }
    // More bytes for a running transform, without waiting.
    bool Grow(Meter& meter, size_t more) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (meter.reserved + more > limits_.memory) {
            meter.tooBig = true;
            return false;
        }
        if (reserved_ + more > limits_.memory) return false;
        reserved_ += more;
        meter.reserved += more;
        return true;
    }
    void Leave(size_t reserved) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --running_;
            reserved_ -= reserved;
        }
        changed_.notify_all();
    }
    void Set(const PageTransformLimits& limits) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            limits_ = limits;
        }
        changed_.notify_all();
    }
    std::chrono::milliseconds Time() {
        std::lock_guard<std::mutex> lock(mutex_);
        return limits_.time;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    PageTransformLimits limits_;
    unsigned running_ = 0;
    size_t reserved_ = 0;
};
Budget g_budget;

// The budget is taken in steps, so that the lock is not taken on every allocation.
constexpr size_t kBudgetStep = 1u << 20;

// Counts a block of this thread's transform; false when it has no memory left for it.
bool Count(long long bytes) {
    Meter* meter = t_meter;
    if (meter == nullptr) return true;
    meter->used += bytes;
    if (bytes <= 0 || meter->used <= static_cast<long long>(meter->reserved)) return true;
    if (!meter->outOfBudget) {
        const size_t missing = static_cast<size_t>(meter->used) - meter->reserved;
        const size_t step = (missing + kBudgetStep - 1) / kBudgetStep * kBudgetStep;
        if (g_budget.Grow(*meter, step)) return true;
        meter->outOfBudget = true;
    }
    // Stopped at the next instruction; small blocks still get through so that the library
    // gets there, a large one (a string that grows without end) does not.
    if (bytes < (64 << 10)) return true;
    meter->used -= bytes;
    return false;
}

void* CountedMalloc(size_t size) {
    void* block = std::malloc(size);
    if (block != nullptr && t_meter != nullptr &&
        !Count(static_cast<long long>(malloc_usable_size(block)))) {
        std::free(block);
        return nullptr;
    }
    return block;
}

void CountedFree(void* block) {
    if (block != nullptr && t_meter != nullptr)
        t_meter->used -= static_cast<long long>(malloc_usable_size(block));
    std::free(block);
}

void* CountedRealloc(void* block, size_t size) {
    if (t_meter == nullptr) return std::realloc(block, size);
    const size_t before = block != nullptr ? malloc_usable_size(block) : 0;
    if (size > before && !Count(static_cast<long long>(size - before))) return nullptr;
    void* moved = std::realloc(block, size);
    if (moved == nullptr) {
        if (size > before) t_meter->used -= static_cast<long long>(size - before);
        return nullptr;
    }
    t_meter->used += static_cast<long long>(malloc_usable_size(moved)) -
                     static_cast<long long>(std::max(size, before));
    return moved;
}

char* CountedStrdup(const char* text) {
    const size_t size = std::strlen(text) + 1;
    char* copy = static_cast<char*>(CountedMalloc(size));
    if (copy != nullptr) std::memcpy(copy, text, size);
    return copy;
}

// The state of the stylesheet parse or transform running on this thread.
struct ThreadWork {
    const std::string* root = nullptr;         // the web folder, resolved, ending in '/'
    std::string* errors = nullptr;             // where library messages go
    std::vector<FileStamp>* loaded = nullptr;  // stylesheet files read by a parse
    bool refused = false;                      // a file outside the web folder was asked for
};
thread_local ThreadWork t_work;

xsltDocLoaderFunc g_libraryLoader = nullptr;
xsltSecurityPrefsPtr g_prefs = nullptr;
std::once_flag g_initOnce;

std::mutex g_cacheMutex;
std::map<std::string, std::shared_ptr<Compiled>> g_cache;  // by stylesheet path

void CollectMessage(void*, const char* format, ...) {
    if (t_work.errors == nullptr || t_work.errors->size() > 4096) return;
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    *t_work.errors += buffer;
}

// The file a local URI or path names, resolved; empty for any other scheme or a missing file.
std::string LocalFile(const char* uriOrPath) {
    if (uriOrPath == nullptr) return {};
    std::string path = uriOrPath;
    if (path.rfind("file://", 0) == 0) {
        xmlURIPtr uri = xmlParseURI(uriOrPath);
        if (uri == nullptr) return {};
        path = uri->path != nullptr ? uri->path : "";
        const bool remoteHost = uri->server != nullptr && uri->server[0] != '\0' &&
                                std::string(uri->server) != "localhost";
        xmlFreeURI(uri);
        if (remoteHost) return {};
    } else if (path.find("://") != std::string::npos) {
        return {};
    }
    if (path.empty() || path[0] != '/') return {};
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) return {};
    return resolved;
}

bool InsideRoot(const std::string& file) {
    const std::string* root = t_work.root;
    return root != nullptr && !file.empty() && file.size() > root->size() &&
           file.compare(0, root->size(), *root) == 0;
}

void Refuse(const void* uri) {
    t_work.refused = true;
    CollectMessage(nullptr, "refused to read %s: not a file below the web folder\n",
                   uri != nullptr ? static_cast<const char*>(uri) : "(none)");
}

// Reading files: only below the web folder of the page being made.
int ReadBelowRoot(xsltSecurityPrefsPtr, xsltTransformContextPtr, const char* value) {
    return InsideRoot(LocalFile(value)) ? 1 : 0;
}

// Every stylesheet, include, import and document() goes through here.
xmlDocPtr LoadBelowRoot(const xmlChar* uri, xmlDictPtr dict, int options, void* ctxt,
                        xsltLoadType type) {
    const std::string file = LocalFile(reinterpret_cast<const char*>(uri));
    if (!InsideRoot(file)) {
        Refuse(uri);
        return nullptr;
    }
    if (type != XSLT_LOAD_DOCUMENT && t_work.loaded != nullptr) {
        t_work.loaded->push_back(FileStamp::Of(file));
    }
    // No network, no external DTD (default attributes would load it too).
    options = (options | XML_PARSE_NONET) &
              ~(XML_PARSE_DTDLOAD | XML_PARSE_DTDVALID | XML_PARSE_DTDATTR);
    return g_libraryLoader(reinterpret_cast<const xmlChar*>(file.c_str()), dict, options, ctxt,
                           type);
}

// External entities (and any DTD that still gets loaded): a plain file below the web folder,
// opened directly so that no catalogue lookup can point elsewhere. Nothing outside a page's
// work in this file parses XML, so without one everything is refused.
xmlParserInputPtr EntityBelowRoot(const char* url, const char*, xmlParserCtxtPtr ctxt) {
    const std::string file = LocalFile(url);
    if (!InsideRoot(file)) {
        Refuse(url);
        return nullptr;
    }
    return xmlNewInputFromFile(ctxt, file.c_str());
}

// Called by libxslt before every instruction of a transform (its debugger hook): stops one
// that passed its time or memory.
void CheckStep(xmlNodePtr, xmlNodePtr, xsltTemplatePtr, xsltTransformContextPtr ctxt) {
    Meter* meter = t_meter;
    if (meter == nullptr || ctxt == nullptr || ctxt->state == XSLT_STATE_STOPPED) return;
    // The clock is read every few steps only; a step is short.
    if (!meter->outOfBudget && (++meter->steps & 15) == 0 &&
        std::chrono::steady_clock::now() > meter->deadline) {
        meter->late = true;
    }
    if (!meter->outOfBudget && !meter->late) return;
    xsltTransformError(ctxt, nullptr, nullptr, "stopped: %s\n",
                       meter->late     ? "it ran too long"
                       : meter->tooBig ? "it needs more memory than all pages together may use"
                                       : "no memory left for it");
    ctxt->state = XSLT_STATE_STOPPED;
}
int AddCall(xsltTemplatePtr, xmlNodePtr) { return 1; }
void DropCall() {}

struct DebuggerHooks {
    xsltHandleDebuggerCallback handler;
    xsltAddCallCallback add;
    xsltDropCallCallback drop;
};
DebuggerHooks g_hooks{CheckStep, AddCall, DropCall};

void InitOnce() {
    // Before the parser allocates anything of its own; blocks of other threads stay uncounted.
    xmlMemSetup(CountedFree, CountedMalloc, CountedRealloc, CountedStrdup);
    xmlInitParser();
    xsltInit();
    xsltSetGenericErrorFunc(nullptr, CollectMessage);
    g_libraryLoader = xsltDocDefaultLoader;
    xsltSetLoaderFunc(LoadBelowRoot);
    xmlSetExternalEntityLoader(EntityBelowRoot);
    g_prefs = xsltNewSecurityPrefs();
    xsltSetSecurityPrefs(g_prefs, XSLT_SECPREF_WRITE_FILE, xsltSecurityForbid);
    xsltSetSecurityPrefs(g_prefs, XSLT_SECPREF_CREATE_DIRECTORY, xsltSecurityForbid);
    xsltSetSecurityPrefs(g_prefs, XSLT_SECPREF_READ_NETWORK, xsltSecurityForbid);
    xsltSetSecurityPrefs(g_prefs, XSLT_SECPREF_WRITE_NETWORK, xsltSecurityForbid);
    xsltSetSecurityPrefs(g_prefs, XSLT_SECPREF_READ_FILE, ReadBelowRoot);
    xsltSetDefaultSecurityPrefs(g_prefs);
    xsltSetDebuggerCallbacks(3, &g_hooks);
}

// Sets this thread's work for the call and routes libxml2's messages (kept per thread) to it.
class WorkScope {
public:
    WorkScope(const std::string* root, std::string* errors, std::vector<FileStamp>* loaded)
        : saved_(t_work) {
        t_work = {root, errors, loaded, false};
        xmlSetGenericErrorFunc(nullptr, CollectMessage);
    }
    ~WorkScope() { t_work = saved_; }
    WorkScope(const WorkScope&) = delete;
    WorkScope& operator=(const WorkScope&) = delete;

private:
    ThreadWork saved_;
};

std::string OneLine(std::string text) {
    for (char& ch : text) {
        if (ch == '\n' || ch == '\r') ch = ' ';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

std::shared_ptr<Compiled> Parse(const std::string& root, const std::string& path) {
    auto compiled = std::make_shared<Compiled>();
    std::string errors;
    {
        WorkScope scope(&root, &errors, &compiled->files);
        compiled->sheet = xsltParseStylesheetFile(reinterpret_cast<const xmlChar*>(path.c_str()));
        // A refused entity leaves a hole, not an error, in the parse: the stylesheet is broken.
        if (t_work.refused && compiled->sheet != nullptr) {
            xsltFreeStylesheet(compiled->sheet);
            compiled->sheet = nullptr;
        }
    }
    // A file that could not be read is watched too, so that it is tried again once it is there.
    if (compiled->files.empty()) compiled->files.push_back(FileStamp::Of(path));
    if (compiled->sheet == nullptr) {
        compiled->error = "Stylesheet " + path + " does not parse: " +
                          (errors.empty() ? std::string("unknown error") : OneLine(errors));
        LogString(compiled->error, LogError);
    }
    return compiled;
}

std::shared_ptr<Compiled> Stylesheet(const std::string& root, const std::string& path) {
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    std::shared_ptr<Compiled>& entry = g_cache[path];
    if (!entry || !entry->Unchanged()) entry = Parse(root, path);
    return entry;
}

int AppendToString(void* context, const char* bytes, int length) {
    static_cast<std::string*>(context)->append(bytes, static_cast<size_t>(length));
    return length;
}

// The result as text straight into html, in the output encoding of the stylesheet, without
// the library's own growing buffer and a copy of it.
bool SaveHtml(xmlDocPtr result, xsltStylesheetPtr sheet, size_t xmlSize, std::string& html) {
    const xmlChar* encoding = nullptr;
    XSLT_GET_IMPORT_PTR(encoding, sheet, encoding)
    xmlCharEncodingHandlerPtr encoder = nullptr;
    if (encoding != nullptr) {
        encoder = xmlFindCharEncodingHandler(reinterpret_cast<const char*>(encoding));
        if (encoder != nullptr &&
            xmlStrEqual(reinterpret_cast<const xmlChar*>(encoder->name), BAD_CAST "UTF-8")) {
            encoder = nullptr;
        }
    }
    html.reserve(xmlSize * 2);  // a page's HTML is about twice its XML
    xmlOutputBufferPtr out = xmlOutputBufferCreateIO(AppendToString, nullptr, &html, encoder);
    if (out == nullptr) return false;
    const bool saved = xsltSaveResultTo(out, result, sheet) >= 0;
    return xmlOutputBufferClose(out) >= 0 && saved;
}

}  // namespace

void InitPageTransform() { std::call_once(g_initOnce, InitOnce); }

void SetPageTransformLimits(const PageTransformLimits& limits) { g_budget.Set(limits); }

bool AcceptsHtml(std::string_view accept) {
    while (!accept.empty()) {
        const size_t comma = accept.find(',');
        std::string_view item = accept.substr(0, comma);
        accept.remove_prefix(comma == std::string_view::npos ? accept.size() : comma + 1);
        std::string type;
        std::string params;
        const size_t semicolon = item.find(';');
        for (char ch : item.substr(0, semicolon)) {
            if (ch != ' ' && ch != '\t')
                type += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
        if (type != "text/html") continue;
        // "q=0" (with any zeros after the point) says the type is not wanted.
        bool refused = false;
        if (semicolon != std::string_view::npos) {
            for (char ch : item.substr(semicolon + 1)) {
                if (ch != ' ' && ch != '\t')
                    params += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            }
            size_t at = 0;
            while (at < params.size()) {
                const size_t end = std::min(params.find(';', at), params.size());
                const std::string_view param = std::string_view(params).substr(at, end - at);
                if (param.rfind("q=", 0) == 0) {
                    const std::string_view q = param.substr(2);
                    refused = !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
                }
                at = end + 1;
            }
        }
        if (!refused) return true;
    }
    return false;
}

std::string StylesheetOfPage(std::string_view xml) {
    const size_t pi = xml.find("<?xml-stylesheet");
    if (pi == std::string_view::npos) return {};
    const size_t piEnd = xml.find("?>", pi);
    const size_t href = xml.find("href=\"", pi);
    if (piEnd == std::string_view::npos || href == std::string_view::npos || href > piEnd)
        return {};
    const size_t start = href + 6;
    const size_t end = xml.find('"', start);
    if (end == std::string_view::npos || end > piEnd) return {};
    const std::string name(xml.substr(start, end - start));
    if (name.empty() || name[0] == '.') return {};
    for (char ch : name) {
        const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                           (ch >= '0' && ch <= '9') || ch == '.' || ch == '_' || ch == '-';
        if (!plain) return {};
    }
    return name;
}

PageTransformResult TransformPage(std::string_view xml, const std::string& webFolder,
                                  const std::string& stylesheet, std::string& html,
                                  std::string& error) {
    InitPageTransform();
    html.clear();
    error.clear();
    char resolved[PATH_MAX];
    if (stylesheet.empty() || realpath(webFolder.c_str(), resolved) == nullptr) {
        error = "No stylesheet " + stylesheet + " in the web folder " + webFolder;
        return PageTransformResult::kFailed;
    }
    const std::string root = std::string(resolved) + (std::string(resolved) == "/" ? "" : "/");
    const std::shared_ptr<Compiled> compiled = Stylesheet(root, root + stylesheet);
    if (compiled->sheet == nullptr) {
        error = compiled->error;
        return PageTransformResult::kFailed;
    }

    // The page's tree, the result and the HTML text each take several times the XML's size.
    Meter meter;
    if (!g_budget.Enter(xml.size() * 16 + kBudgetStep, meter.reserved)) {
        error = "Page with stylesheet " + stylesheet + " waited too long for memory";
        return PageTransformResult::kBusy;
    }
    meter.deadline = std::chrono::steady_clock::now() + g_budget.Time();
    std::string errors;
    bool ok = false;
    {
        WorkScope scope(&root, &errors, nullptr);
        t_meter = &meter;
        const std::string base = root + "page.xml";
        xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), base.c_str(),
                                      nullptr, XML_PARSE_NONET);
        xsltTransformContextPtr ctxt =
            doc != nullptr ? xsltNewTransformContext(compiled->sheet, doc) : nullptr;
        xmlDocPtr result = nullptr;
        if (ctxt != nullptr) {
            xsltSetCtxtSecurityPrefs(g_prefs, ctxt);
            ctxt->debugStatus = XSLT_DEBUG_RUN;  // CheckStep before every instruction
            // The time check runs between instructions; this bounds a single expression.
            ctxt->opLimit = 500000000;
            xsltSetTransformErrorFunc(ctxt, nullptr, CollectMessage);
            result = xsltApplyStylesheetUser(compiled->sheet, doc, nullptr, nullptr, nullptr, ctxt);
            ok = result != nullptr && ctxt->state == XSLT_STATE_OK && !t_work.refused;
        }
        if (ok) ok = SaveHtml(result, compiled->sheet, xml.size(), html);
        if (result != nullptr) xmlFreeDoc(result);
        if (ctxt != nullptr) xsltFreeTransformContext(ctxt);
        if (doc != nullptr) xmlFreeDoc(doc);
        t_meter = nullptr;
    }
    g_budget.Leave(meter.reserved);
    if (ok) return PageTransformResult::kDone;
    html.clear();
    error = "Page with stylesheet " + stylesheet + " does not transform: " +
            (errors.empty() ? std::string("unknown error") : OneLine(errors));
    if (meter.outOfBudget && !meter.tooBig && !meter.late) {
        // Not the page's fault: others hold the memory.
        return PageTransformResult::kBusy;
    }
    if (compiled->FirstTime(error)) LogString(error, LogError);
    return PageTransformResult::kFailed;
}

}  // namespace lum
