/*
 * Runs the process's one speech engine class and the instances opened on it.
 * TTSVocalizerInitialize builds a data class and hands it to the engine;
 * TTSVocalizerCreateInstance then opens an instance and gives it a language, voice, model, rules
 * and prompts. Parameters are set and text is processed on that instance afterwards. Names found
 * on the way are cached in a shared state and dropped when the class is torn down. Instances have
 * to be closed before that, and buffers the engine was given are released only after it.
 */
#include "accessibility/services/speech/vocalizer_engine.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "accessibility/services/speech/phoneme_support.h"
#include "accessibility/services/speech/speech_log.h"
#include "accessibility/services/speech/vocalizer_data_class.h"
#include "accessibility/services/speech/vocalizer_platform.h"
#include "accessibility/services/speech/vocalizer_rules.h"
#include "platform/prefs/prefs.h"

namespace accessibility {
namespace {

namespace ve = platform::ttsengine;

constexpr const char *kDefaultModel = "default";
// Indexed by footprint. Slot 0 is a filler that modelFor never reads, because its range starts at
// 1.
constexpr const char *kFootprintModels[] = {nullptr, "bet3", "dri40_155mrf22", "dri40_vssq5f22",
                                            "full_155mrf22", "full_vssq5f22", "dri80_1175mrf22"};
constexpr const char *kFootprint4Fallback = "full_vssq5f22";
constexpr const char *kActivePromptMime = "application/x-vocalizer-activeprompt-db;mode=automatic";

// One per process, reached through engine(). The helpers that take it do not lock, so their
// callers do. The mutex is not recursive: code holding it must not call one of the public
// functions that lock.
struct EngineState {
    std::mutex lock;
    ve::VE_HCLASS classHandle;
    bool initialized = false;
    // Owned here. The engine holds this pointer too, as its install record's hDataClass, so it is
    // freed only after the engine class is gone.
    TTSVocalizerDataClass *dataClass = nullptr;
    // Filled on first use and valid for the current engine class only.
    std::optional<std::string> activeLanguageName, activeLanguageCode, defaultVoiceName, defaultVoiceModelName;
    // The name last set on an instance; compared by identity.
    const char *currentVoiceModel = nullptr;
    std::optional<std::string> programmaticRules;
    // What was handed to the engine, kept while the engine class lives.
    std::optional<std::vector<std::shared_ptr<const std::string>>> loadedResources;
    // The active prompt database, mapped once per engine class and loaded into each new instance
    // from there.
    void *prompts = nullptr;
    size_t promptsLength = 0;
    int promptsFd = -1;
    bool promptsTried = false;
};

// Allocated once and never deleted, so a call made while the process is exiting still finds a live
// mutex and state.
EngineState &engine() {
    static auto *s = new EngineState;
    return *s;
}

// currentVoiceModel may point at the characters of defaultVoiceModelName, so the two have to be
// cleared together.
void clearCaches(EngineState &s) {
    s.activeLanguageName.reset();
    s.activeLanguageCode.reset();
    s.defaultVoiceName.reset();
    s.defaultVoiceModelName.reset();
    s.currentVoiceModel = nullptr;
}

// Does nothing when there is no engine class. Otherwise the state is reset even if the engine
// reports an error, and that status is passed back.
VE_STATUS uninitialize(EngineState &s) {
    if (!s.initialized) return ve::kVE_OK;
    // First, since the engine was given pointers into the data class, the loaded resources and the
    // prompt mapping, all released below.
    const VE_STATUS status = ve::ve_ttsUnInitialize(s.classHandle);
    s.initialized = false;
    s.classHandle = {};
    clearCaches(s);
    TTSVocalizerDataClassDestroy(s.dataClass);
    s.dataClass = nullptr;
    s.programmaticRules.reset();
    s.loadedResources.reset();
    // Clearing promptsTried as well lets the next engine class look for its own database, which
    // may be in another voice folder.
    if (s.promptsTried) {
        if (s.prompts) ::munmap(s.prompts, s.promptsLength);
        if (s.promptsFd >= 0) ::close(s.promptsFd);
        s.prompts = nullptr;
        s.promptsLength = 0;
        s.promptsFd = -1;
        s.promptsTried = false;
    }
    TTSVocalizerResetStoredRuleset();
    return status;
}

// Success does not promise a name: an engine that lists no language returns kVE_OK and leaves the
// cache empty, so callers test activeLanguageName as well.
VE_STATUS activeLanguage(EngineState &s) {
    if (s.activeLanguageName) return ve::kVE_OK;
    uint16_t count = 0;
    // Called without a buffer to get the count, then again to fill a list of that size. The second
    // call may change the count, hence the second test.
    VE_STATUS status = ve::ve_ttsGetLanguageList(s.classHandle, nullptr, &count);
    if (status == ve::kVE_OK && count > 0) {
        std::vector<ve::VE_LANGUAGE> list(count);
        status = ve::ve_ttsGetLanguageList(s.classHandle, list.data(), &count);
        if (status == ve::kVE_OK && count > 0) {
            // The first language listed is taken as the active one. strnlen bounds the read, as a
            // name may fill its field without a NUL.
            s.activeLanguageName = std::string(list[0].szLanguage, strnlen(list[0].szLanguage, sizeof list[0].szLanguage));
            s.activeLanguageCode =
                std::string(list[0].szLanguageCode, strnlen(list[0].szLanguageCode, sizeof list[0].szLanguageCode));
        }
    }
    if (status != ve::kVE_OK) TTSLogEngineError(status, __LINE__, "couldn't retrieve active languages");
    return status;
}

// Calls visit(name, second string) per voice of the active language until
// it returns something other than 1.
VE_STATUS sendVoiceNames(EngineState &s, const std::function<int(const std::string &, const std::string &)> &visit) {
    if (const VE_STATUS status = activeLanguage(s); status != ve::kVE_OK) return status;
    if (!s.activeLanguageName) return ve::kVE_OK;
    uint16_t count = 0;
    VE_STATUS status = ve::ve_ttsGetVoiceList(s.classHandle, s.activeLanguageName->c_str(), nullptr, &count);
    // Sized by the first call; the loop below uses the count as the second call left it.
    std::vector<ve::VE_VOICEINFO> list(count);
    if (status == ve::kVE_OK && count) status = ve::ve_ttsGetVoiceList(s.classHandle, s.activeLanguageName->c_str(), list.data(), &count);
    if (status != ve::kVE_OK) {
        TTSLogEngineError(status, __LINE__, "couldn't retrieve active voices");
        return status;
    }
    for (uint16_t i = 0; i < count; ++i) {
        const std::string name(list[i].szVoiceName, strnlen(list[i].szVoiceName, sizeof list[i].szVoiceName));
        const std::string second(list[i].szVoiceType, strnlen(list[i].szVoiceType, sizeof list[i].szVoiceType));
        if (visit(name, second) != 1) break;
    }
    return ve::kVE_OK;
}

// Settles on the voice the data class names if the engine has it, else on the first voice listed.
// With no voices at all it returns kVE_OK and the cache stays empty.
VE_STATUS defaultVoiceName(EngineState &s) {
    if (s.defaultVoiceName) return ve::kVE_OK;
    const std::optional<std::string> wanted = TTSVocalizerDataClassGetDefaultVoiceName(s.dataClass);
    std::optional<std::string> pointer = wanted;
    bool matchedWanted = false;
    auto matcher = [&](const std::string &name, const std::string &) {
        // An empty pointer means "take whatever comes first"; a set one is the name being looked
        // for. On a match it is emptied and matchedWanted records why, so that the end of the
        // function can put the wanted name back.
        if (!pointer) {
            pointer = name;
            return 0;
        }
        if (name == *pointer) {
            pointer.reset();
            matchedWanted = true;
            return 0;
        }
        return 1;
    };
    if (const VE_STATUS st = sendVoiceNames(s, matcher); st != ve::kVE_OK)
        TTSLogEngineError(st, __LINE__, "couldn't find specified voice to make the default");
    // The wanted voice was not listed. If "Anna" is wanted and the engine has "Ben" and "Carla",
    // the first pass ends with pointer still "Anna", and this second pass, started empty, picks
    // "Ben".
    if (pointer && !matchedWanted && pointer == wanted) {
        pointer.reset();
        if (const VE_STATUS st = sendVoiceNames(s, matcher); st != ve::kVE_OK) {
            TTSLogEngineError(st, __LINE__, "couldn't find a voice to make the default");
            return st;
        }
    }
    if (!pointer && matchedWanted) pointer = wanted;
    s.defaultVoiceName = pointer;
    return ve::kVE_OK;
}

// Keeps a known default voice model.
void rememberDefaultVoiceModel(EngineState &s, const std::string &name) {
    // The first value stays. Replacing the string could also leave currentVoiceModel pointing at
    // characters that are gone.
    if (s.defaultVoiceModelName) {
        speechLogger().info("Not setting default voice model because it's already been set\n");
        return;
    }
    s.defaultVoiceModelName = name;
}

// Footprint 3 gives "dri40_vssq5f22"; 0 or 7 gives the remembered default, or "default" before one
// is known. The remembered name is borrowed from the state and ends with the engine class.
const char *modelFor(EngineState &s, int footprint) {
    if (footprint >= 1 && footprint <= 6) return kFootprintModels[footprint];
    return s.defaultVoiceModelName ? s.defaultVoiceModelName->c_str() : kDefaultModel;
}

// A string parameter; false for one its field cannot hold.
bool stringParam(ve::VE_PARAM &p, uint32_t id, const std::string &value) {
    p = ve::VE_PARAM();
    p.eID = id;
    // One byte of the field is kept for the terminator, so a value as long as the field itself is
    // refused.
    if (value.size() > sizeof p.uValue.szStringValue - 1) return false;
    std::memcpy(p.uValue.szStringValue, value.data(), value.size());
    return true;
}

ve::VE_PARAM numberParam(uint32_t id, uint16_t value) {
    ve::VE_PARAM p;
    p.eID = id;
    p.uValue.usValue = value;
    return p;
}

VE_STATUS setModel(VE_HINSTANCE instance, const char *model) {
    ve::VE_PARAM p;
    if (!stringParam(p, ve::kVE_ParamVoiceModel, model)) return ve::kVE_ErrInvalidParam;
    return ve::ve_ttsSetParamList(instance, &p, 1);
}

// A missing or unmappable database is not an error: the instance simply goes without prompts.
void loadActivePrompts(EngineState &s, VE_HINSTANCE instance) {
    if (!s.promptsTried) {
        // Set before the attempt, so a failed one is not repeated for each new instance.
        s.promptsTried = true;
        if (const auto path = TTSVocalizerDataClassCopyResourceURL(s.dataClass, 1)) {
            const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st {};
            if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_size > 0) {
                void *m = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
                if (m == MAP_FAILED) {
                    speechLogger().error("Couldn't map active prompt database (%s)\n", std::string(std::strerror(errno)));
                    ::close(fd);
                } else {
                    // Mapping and descriptor now belong to the state and are released in
                    // uninitialize.
                    s.prompts = m;
                    s.promptsLength = static_cast<size_t>(st.st_size);
                    s.promptsFd = fd;
                }
            } else if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    if (!s.prompts) return;
    if (const VE_STATUS st = ve::ve_ttsResourceLoad(instance, kActivePromptMime, s.promptsLength, s.prompts, nullptr);
        st != ve::kVE_OK)
        TTSLogEngineError(st, __LINE__, "loading active prompt");
}

}  // namespace

// With an engine class already running there are three outcomes. A matching one is kept and kVE_OK
// returned, unless a re-init is forced. Another voice without allowReinit gives kVE_ErrNotMapped
// and leaves the running class alone. Otherwise the old class is torn down and a new one built.
VE_STATUS TTSVocalizerInitialize(const std::optional<std::string> &languageIn, const std::string &resourceVariant,
                                 bool allowReinit, VE_HINSTANCE *instanceToClose, bool forceReinit, int voiceType,
                                 int gender, int footprint, const std::optional<std::string> &voiceName) {
    const std::string language = languageIn.value_or(TTSDefaultOutputLanguage());
    EngineState &s = engine();
    std::lock_guard lock(s.lock);
    if (s.initialized) {
        const bool match = TTSVocalizerDataClassSupportsVoiceParamters(s.dataClass, language, voiceType, gender,
                                                                         footprint, voiceName);
        if (!forceReinit && match) return ve::kVE_OK;
        if (!forceReinit && !allowReinit) return ve::kVE_ErrNotMapped;
        speechLogger().info("Re-initializing Vocalizer");
        // The instance belongs to the class about to go, so it is closed first, and its handle is
        // zeroed so the caller cannot use it or close it twice.
        if (instanceToClose && instanceToClose->pHandleData) {
            ve::ve_ttsClose(*instanceToClose);
            *instanceToClose = {};
        }
        uninitialize(s);
    }
    s.classHandle = {};
    s.dataClass = TTSVocalizerDataClassCreate(language, resourceVariant, voiceType, gender, footprint, voiceName);
    ve::VE_INSTALL install;
    install.pBinBrokerInfo = s.dataClass->brokerText;
    // The broker text is a slice of a file mapping with no NUL after it, so its length has to go
    // along.
    install.cntBrokerInfoLength = s.dataClass->brokerTextLength;
    install.pIHeap = TTSVocalizerGetHeapImpl();
    install.pICritSec = TTSVocalizerGetCriticalSectionImpl();
    install.pIDataStream = TTSVocalizerGetDataStreamImpl();
    install.pIDataMapping = TTSVocalizerGetDataMappingImpl();
    install.hDataClass = s.dataClass;
    const VE_STATUS status = ve::ve_ttsInitialize(&install, &s.classHandle);
    if (status != ve::kVE_OK) {
        TTSLogEngineError(status, __LINE__, "couldn't initalize TTS");
        // The engine did not start, so uninitialize would skip this data class; it has to be
        // released here.
        TTSVocalizerDataClassDestroy(s.dataClass);
        s.dataClass = nullptr;
        return status;
    }
    s.initialized = true;
    clearCaches(s);
    return ve::kVE_OK;
}

VE_STATUS TTSVocalizerDestroy() {
    EngineState &s = engine();
    std::lock_guard lock(s.lock);
    return uninitialize(s);
}

// Borrowed: the pointer ends with the next TTSVocalizerDestroy or re-initialization.
const TTSVocalizerDataClass *TTSVocalizerCurrentDataClass() { return engine().dataClass; }
// None when there is no engine class or it lists no language.
std::optional<std::string> TTSVocalizerActiveLanguageCode() {
    EngineState &s = engine();
    std::lock_guard lock(s.lock);
    if (s.initialized) activeLanguage(s);
    return s.activeLanguageCode;
}

// Puts the default voice first and keeps the engine's order for the rest: voices A, B, C with
// default B come out as B, A, C. When no voice is listed, *out is left as it was.
VE_STATUS TTSVocalizerCopyAvailableVoiceNames(std::optional<std::vector<std::string>> *out) {
    EngineState &s = engine();
    std::lock_guard lock(s.lock);
    if (!s.initialized) return ve::kVE_ErrNoClass;
    if (!out) return ve::kVE_OK;
    defaultVoiceName(s);
    std::optional<std::vector<std::string>> names;
    const VE_STATUS status = sendVoiceNames(s, [&](const std::string &name, const std::string &) {
        if (!names) names.emplace();
        if (s.defaultVoiceName && name == *s.defaultVoiceName) names->insert(names->begin(), name);
        else names->push_back(name);
        return 1;
    });
    if (names) *out = std::move(names);
    return status;
}

// Gives the first voice in the engine's list, which need not be the default voice. An engine
// without a language or voices gives kVE_ErrNotFound.
VE_STATUS TTSVocalizerVoiceInfoForActiveLanguage(ve::VE_VOICEINFO *out) {
    EngineState &s = engine();
    // The engine class may be made anew on another thread meanwhile.
    std::lock_guard lock(s.lock);
    if (!s.initialized) return ve::kVE_ErrNoClass;
    if (!out) return ve::kVE_ErrNoOutput;
    if (const VE_STATUS st = activeLanguage(s); st != ve::kVE_OK) return st;
    if (!s.activeLanguageName) return ve::kVE_ErrNotFound;
    uint16_t count = 0;
    VE_STATUS st = ve::ve_ttsGetVoiceList(s.classHandle, s.activeLanguageName->c_str(), nullptr, &count);
    if (st != ve::kVE_OK) return st;
    if (count == 0) return ve::kVE_ErrNotFound;
    std::vector<ve::VE_VOICEINFO> list(count);
    st = ve::ve_ttsGetVoiceList(s.classHandle, s.activeLanguageName->c_str(), list.data(), &count);
    if (st != ve::kVE_OK) return st;
    if (count == 0) return ve::kVE_ErrNotFound;
    *out = list[0];
    return ve::kVE_OK;
}

// For footprints outside 1 to 6 the result may point into the engine state, so it must not be kept
// past a re-initialization.
const char *TTSVocalizerVoiceModelForFootprint(int footprint) { return modelFor(engine(), footprint); }

// voiceNameInOut carries the wanted voice in and the voice actually used out. A wanted voice the
// engine does not list is not an error; the default voice takes its place.
VE_STATUS TTSVocalizerCreateInstance(VE_HINSTANCE *instance, std::optional<std::string> *voiceNameInOut, int footprint,
                                     int, int voiceType) {
    EngineState &s = engine();
    std::lock_guard lock(s.lock);
    if (!s.initialized) return ve::kVE_ErrNoClass;
    if (!instance) return ve::kVE_ErrNullArgument;
    *instance = {};
    VE_STATUS status = ve::ve_ttsOpen(s.classHandle, nullptr, nullptr, instance);
    if (status != ve::kVE_OK) {
        TTSLogEngineError(status, __LINE__, "error initializing TTS instance");
        return status;
    }
    if ((status = activeLanguage(s)) != ve::kVE_OK) {
        TTSLogEngineError(status, __LINE__, "couldn't determine active language");
        return status;
    }
    std::optional<std::string> chosen;
    bool custom = false;
    if (voiceNameInOut && *voiceNameInOut) {
        sendVoiceNames(s, [&](const std::string &name, const std::string &) {
            if (name != **voiceNameInOut) return 1;
            chosen = name;
            return 0;
        });
        custom = chosen.has_value();
    }
    if (!chosen) {
        // The requested footprint went with the requested voice, so falling back to the default
        // voice drops it and the default model applies.
        footprint = 0;
        if (const VE_STATUS st = defaultVoiceName(s); st != ve::kVE_OK) {
            TTSLogEngineError(st, __LINE__, "getting default voice");
            status = st;
        }
        chosen = s.defaultVoiceName;
    }
    if (voiceNameInOut && chosen) *voiceNameInOut = chosen;
    const char *model = nullptr;
    if (footprint) {
        model = modelFor(s, footprint);
    } else {
        if (custom) {
            // The preference counts only for a voice that was asked for and found, with no
            // footprint given. It is remembered before the engine's own model is read further
            // down, and so takes that one's place as the default.
            const auto preferred = platform::prefs::copyValue(kTTSPreferencesDomain, "footprint").asInt();
            if (preferred && *preferred != 0) rememberDefaultVoiceModel(s, modelFor(s, static_cast<int>(*preferred)));
        }
        model = s.defaultVoiceModelName ? s.defaultVoiceModelName->c_str() : kDefaultModel;
    }
    // Without a voice there is nothing to set: an engine that lists none returns kVE_OK here with
    // a bare instance.
    if (!chosen || status != ve::kVE_OK) return status;
    if (!s.activeLanguageName) return ve::kVE_OK;
    if (voiceType == 4) {
        if (const auto folder = TTSVocalizerDataClassCopyResourceURL(s.dataClass, 2))
            ve::wyvrel_InitWithInstallPath(*instance, folder->c_str());
    }
    ve::VE_PARAM params[4];
    VE_STATUS paramStatus = ve::kVE_OK;
    // Both names are checked before the engine is called, so either all four parameters are sent
    // or none.
    if (!stringParam(params[0], ve::kVE_ParamLanguage, *s.activeLanguageName) ||
        !stringParam(params[1], ve::kVE_ParamVoice, *chosen)) {
        paramStatus = ve::kVE_ErrInvalidParam;  // a name its field cannot hold is never cut short
    } else {
        params[2] = numberParam(ve::kVE_ParamFrequency, static_cast<uint16_t>(TTSVocalizerInstanceGetFrequency(voiceType)));
        params[3] = numberParam(ve::kVE_ParamMarkerMode, 1);
        paramStatus = ve::ve_ttsSetParamList(*instance, params, 4);
    }
    if (paramStatus != ve::kVE_OK) TTSLogEngineError(paramStatus, __LINE__, "couldn't set parameters on TTS instance");
    // Read before a model is set below, while the instance still reports the engine's own choice;
    // afterwards it would report the requested footprint's model.
    if (!s.defaultVoiceModelName) {
        ve::VE_PARAM read;
        read.eID = ve::kVE_ParamVoiceModel;
        if (ve::ve_ttsGetParamList(*instance, &read, 1) == ve::kVE_OK) {
            rememberDefaultVoiceModel(s, std::string(read.uValue.szStringValue,
                                                     strnlen(read.uValue.szStringValue, sizeof read.uValue.szStringValue)));
        } else {
            speechLogger().error("couldn't get the default voice model\n");
            rememberDefaultVoiceModel(s, "bet3");
        }
        if (!footprint) model = s.defaultVoiceModelName->c_str();
    } else {
        speechLogger().info("Told to initialize the default voice model but there's already one (maybe it was overridden with a preference)\n");
    }
    if (footprint) {
        speechLogger().info("setting the footprint to %s\n", std::string(model));
        VE_STATUS st = setModel(*instance, model);
        s.currentVoiceModel = model;
        // Footprint 4 asks for "full_155mrf22" first. A voice that does not have it gets a second
        // try with "full_vssq5f22", the model of footprint 5.
        if (st != ve::kVE_OK && footprint == 4) {
            speechLogger().info("setting the footprint to %s\n", std::string(kFootprint4Fallback));
            st = setModel(*instance, kFootprint4Fallback);
            s.currentVoiceModel = kFootprint4Fallback;
        }
        if (st != ve::kVE_OK) {
            TTSLogEngineError(st, __LINE__, "couldn't set voice model on TTS instance");
            return st;
        }
    } else {
        s.currentVoiceModel = s.defaultVoiceModelName ? s.defaultVoiceModelName->c_str() : kDefaultModel;
        if (paramStatus != ve::kVE_OK) return paramStatus;
    }
    if (TTSVocalizerIsScreenReaderProcess()) {
        // Built for the first instance and reused for later ones. The state keeps the bytes that
        // the engine is handed until uninitialize.
        if (!s.programmaticRules)
            s.programmaticRules =
                TTSVocalizerAddProgrammaticRules(s.dataClass, s.activeLanguageCode.value_or(""), true).value_or("");
        if (!s.programmaticRules->empty()) {
            if (const VE_STATUS st = ve::ve_ttsResourceLoad(*instance, kTTSRuleMimeType, s.programmaticRules->size(),
                                                            s.programmaticRules->data(), nullptr);
                st != ve::kVE_OK)
                TTSLogEngineError(st, __LINE__, "loading ruleset");
        }
    }
    loadActivePrompts(s, *instance);
    return ve::kVE_OK;
}

// A null or already closed handle is fine. The handle is zeroed even when the close fails, so a
// second call does nothing.
VE_STATUS TTSVocalizerDestroyInstance(VE_HINSTANCE *instance) {
    if (!instance || !instance->pHandleData) return ve::kVE_OK;
    const VE_STATUS status = ve::ve_ttsClose(*instance);
    *instance = {};
    return status;
}

// A frequency code for the engine, not a rate in hertz; _TTSVocalizerGetSampleRateFromEnum turns
// it into one.
int TTSVocalizerInstanceGetFrequency(int voiceType) { return voiceType == 4 ? 48 : 22; }

// Codes are rounded kilohertz, so 11 and 22 need their exact rates, 11025 and 22050. Others are
// multiplied out: 48 gives 48000.
double _TTSVocalizerGetSampleRateFromEnum(uint16_t code) {
    switch (code) {
    case 8: return 8000;
    case 11: return 11025;
    case 16: return 16000;
    case 22: return 22050;
    default: return code * 1000.0;
    }
}

// 0.0 means the engine would not tell, so check it before dividing by the rate.
double TTSVocalizerInstanceGetSampleRate(VE_HINSTANCE instance) {
    ve::VE_PARAM p;
    p.eID = ve::kVE_ParamFrequency;
    if (ve::ve_ttsGetParamList(instance, &p, 1) != ve::kVE_OK) return 0.0;
    return _TTSVocalizerGetSampleRateFromEnum(p.uValue.usValue);
}

VE_STATUS TTSVocalizerSetParameters(VE_HINSTANCE instance, int footprint, float rate, float pitch, float volume) {
    EngineState &s = engine();
    const char *model = modelFor(s, footprint);
    ve::VE_PARAM list[1];
    uint16_t count = 0;
    // Pointers are compared, not text: modelFor returns the same pointer for the same footprint,
    // so an unchanged model is not set again. After a fallback the pointers differ, and a later
    // call with footprint 4 tries the first choice again.
    if (model != s.currentVoiceModel) {
        speechLogger().info("Setting the footprint to %s\n", std::string(model));
        if (stringParam(list[0], ve::kVE_ParamVoiceModel, model)) count = 1;
        s.currentVoiceModel = model;
    }
    VE_STATUS st = ve::ve_ttsSetParamList(instance, list, count);
    if (st != ve::kVE_OK && footprint == 4) {
        speechLogger().info("setting the footprint to %s\n", std::string(kFootprint4Fallback));
        s.currentVoiceModel = kFootprint4Fallback;
        st = setModel(instance, kFootprint4Fallback);
    }
    if (st != ve::kVE_OK) TTSLogEngineError(st, __LINE__, "couldn't set footprint on TTS instance");
    // A rate or pitch that is not a number (a client's request may hold one)
    // is the normal one: it has no integer form.
    const uint16_t r = std::isnan(rate) ? 100 : rate > 4.0f ? 400 : rate < 0.5f ? 50 : static_cast<uint16_t>(rate * 100);
    const uint16_t p =
        std::isnan(pitch) ? 100 : pitch > 2.0f ? 200 : pitch < 0.5f ? 50 : static_cast<uint16_t>(pitch * 100);
    // Volume 0.5 becomes 50 and anything above 1 becomes 100. Zero or less is sent as 1, and a
    // value that is not a number as 80.
    const uint16_t v = std::isnan(volume) ? 80 : volume <= 0 ? 1 : volume > 1 ? 100 : static_cast<uint16_t>(volume * 100);
    const ve::VE_PARAM values[] = {numberParam(ve::kVE_ParamSpeechRate, r), numberParam(ve::kVE_ParamPitch, p),
                                   numberParam(ve::kVE_ParamVolume, v)};
    st = ve::ve_ttsSetParamList(instance, values, 3);
    if (st == ve::kVE_OK) return ve::kVE_OK;
    // The engine refuses rate and pitch for some models; speech goes on without them, so this
    // counts as success.
    if (st == 0x80000001) {
        speechLogger().info("You can't set the rate/pitch on this footprint\n");
        return ve::kVE_OK;
    }
    TTSLogEngineError(st, __LINE__, "couldn't set pitch/rate/volume params on TTS instance");
    return st;
}

// Empty text returns before the output device is set, so outNotify is not called for it.
VE_STATUS TTSVocalizerProcessText(VE_HINSTANCE instance, const std::u16string &text, ve::VE_CBOUTNOTIFY outNotify,
                                  void *userData) {
    if (text.empty()) return ve::kVE_OK;
    const ve::VE_OUTDEVINFO device{userData, outNotify};
    if (const VE_STATUS st = ve::ve_ttsSetOutDevice(instance, &device); st != ve::kVE_OK) {
        TTSLogEngineError(st, __LINE__, "couldn't set the output device");
        return st;
    }
    ve::VE_INTEXT in;
    // The length is in bytes, not characters: 5 UTF-16 units give 10.
    in.cntTextLength = text.size() * sizeof(char16_t);
    in.szInText = text.data();
    if (in.cntTextLength == 0) return ve::kVE_ErrNoBytes;
    const VE_STATUS st = ve::ve_ttsProcessText2Speech(instance, &in);
    // Being stopped through TTSVocalizerStopProcessingText is a normal end, not a failure.
    return st == ve::kVE_ErrStopped ? ve::kVE_OK : st;
}

VE_STATUS TTSVocalizerStopProcessingText(VE_HINSTANCE instance) { return ve::ve_ttsStop(instance); }

// Appends to what phonemes already holds, so successive marks build up one string; on an error it
// is left unchanged.
VE_STATUS TTSVocalizerAppendPhonemeToString(VE_HINSTANCE instance, uint16_t markIndex, std::string *phonemes) {
    ve::VE_LIPSYNC record;
    const VE_STATUS st = ve::ve_ttsGetLipSyncInfo(instance, markIndex, &record);
    // Read within the record: its text need not end in a NUL.
    if (st == ve::kVE_OK && phonemes) phonemes->append(record.szPhoneme, strnlen(record.szPhoneme, sizeof record.szPhoneme));
    return st;
}

// Puts the word group escape around each run that has the text class attribute. escapesAt receives
// where the escapes stand, which TTSVocalizerUnescapedLocation needs to map engine positions back.
std::optional<std::u16string> TTSVocalizerCopyEscapedStringFromAttributedString(
    const void *, const platform::speech::TTSAttributedString &attributedText, std::vector<int64_t> *escapesAt) {
    return platform::speech::TTSCreateStringByBracketingAttributeWithString(
        attributedText, platform::speech::kTTSSpeechTextClassAttribute, u"\x1b\\mw\\", escapesAt);
}

// Turns a position in the escaped text into one in the original. With an escape length of 5,
// escapes at 0 and 8 and location 10, the first removes 5 and the second min(5, 2) = 2, giving 3.
int64_t TTSVocalizerUnescapedLocation(const std::vector<int64_t> &escapesAt, int64_t location) {
    const auto length = static_cast<int64_t>(kTTSWordGroupEscapeLength);
    int64_t removed = 0;
    for (const int64_t at : escapesAt) {
        // Relies on escapesAt being in ascending order: the first escape at or past the location
        // ends the count.
        if (at >= location) break;
        // A location inside an escape loses only the part before it, and so lands on the character
        // the escape precedes.
        removed += std::min(length, location - at);
    }
    return location - removed;
}

// Folds the engine's status codes into a few client errors; a code not listed becomes -4001.
int TTSVocalizerErrorToTTSError(VE_STATUS status) {
    switch (status) {
    case 0: return 0;
    case 0x80000101: case 0x80000801: return -4000;
    case 0x80000807: return -4002;
    case 0x80000011: return -4003;
    case 0x80000002: case 0x80000006: case 0x80000007: case 0x80000008: case 0x8000000f: case 0x80000010:
    case 0x80000012: case 0x80000013: case 0x80000018: case 0x80000105: case 0x80000106: case 0x8000010a:
    case 0x8000010b: case 0x8000010d: case 0x80000808: case 0x80000809: case 0x80000880:
        return -4005;
    case 0x8000000b: case 0x8000000c: case 0x8000000d: case 0x80000014: case 0x80000113: case 0x80000803:
    case 0x80000805:
        return -4006;
    default: return -4001;
    }
}

VE_STATUS _TTSVocalizerReallyLoadResource(VE_HINSTANCE instance, const std::string &mimeType, const std::string &data,
                                          platform::ttsengine::VE_HRESOURCE *outResource) {
    // Outside the screen reader process, rules are stored on our side instead of being loaded into
    // the engine; outResource is not written in that case.
    if (mimeType == kTTSRuleMimeType && !TTSVocalizerIsScreenReaderProcess()) {
        _TTSStoreUserRules(data);
        return ve::kVE_OK;
    }
    return ve::ve_ttsResourceLoad(instance, mimeType.c_str(), data.size(), data.data(), outResource);
}

void TTSVocalizerLoadResource(VE_HINSTANCE instance, const std::optional<std::string> &mimeType,
                              const std::optional<std::string> &path) {
    if (!mimeType || !path) return;
    EngineState &s = engine();
    {
        std::lock_guard lock(s.lock);
        // Done before the file is looked at, so even a skipped file makes
        // TTSVocalizerLoadedResources answer 0 rather than none.
        if (!s.loadedResources) s.loadedResources.emplace();
    }
    // A file that cannot be read, is empty or is past the bound is skipped.
    std::error_code ec;
    // The error_code form reports a missing file through ec instead of throwing.
    const auto size = std::filesystem::file_size(*path, ec);
    if (ec || size == 0 || size > kTTSMaxResourceBytes) return;
    std::ifstream in(*path, std::ios::binary);
    // Held by shared_ptr so the bytes handed to the engine stay at one address when the vector of
    // resources grows.
    auto data = std::make_shared<std::string>(static_cast<size_t>(size), '\0');
    // Fails when fewer bytes than measured can be read, for example because the file shrank in
    // between.
    if (!in.read(data->data(), static_cast<std::streamsize>(size))) return;
    const VE_STATUS st = _TTSVocalizerReallyLoadResource(instance, *mimeType, *data, nullptr);
    if (st != ve::kVE_OK) {
        speechLogger().error("Error (hex)%x at %s:%d (%s) (%s)\n", st, std::string("TTSVocalizer"), __LINE__,
                             std::string("loading resource"), *path);
        return;
    }
    std::lock_guard lock(s.lock);
    // The lock was free during the read and the load, and an uninitialize in that time resets the
    // list, so it may have to be made again.
    if (!s.loadedResources) s.loadedResources.emplace();
    s.loadedResources->push_back(std::move(data));
}

// None until a load has been tried on this engine class, then the number of buffers kept.
std::optional<size_t> TTSVocalizerLoadedResources() {
    EngineState &s = engine();
    std::lock_guard lock(s.lock);
    if (!s.loadedResources) return std::nullopt;
    return s.loadedResources->size();
}

// Builds the rules anew from the current data class on each call rather than using the copy
// TTSVocalizerCreateInstance caches. The lock covers only the building and is released before the
// load.
void TTSVocalizerLoadProgrammaticRules(VE_HINSTANCE instance) {
    EngineState &s = engine();
    std::optional<std::string> rules;
    {
        std::lock_guard lock(s.lock);
        rules = TTSVocalizerAddProgrammaticRules(s.dataClass, s.activeLanguageCode.value_or(""), true);
    }
    if (!rules) {
        speechLogger().error("Error loading programmatic rules.  No rules.");
        return;
    }
    if (const VE_STATUS st = _TTSVocalizerReallyLoadResource(instance, kTTSRuleMimeType, *rules, nullptr); st != ve::kVE_OK)
        speechLogger().error("Error loading programmatic rules: %d", static_cast<int>(st));
}

}  // namespace accessibility
