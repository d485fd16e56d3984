#pragma once
// The few COM helpers the loader double needs: reference counting, QueryInterface over a fixed list
// of interface ids, an owning pointer and the string conversions at the interface boundary.

#include <windows.h>

#include <atomic>
#include <string>
#include <string_view>
#include <utility>

namespace vh::webview2_double {

// COM interfaces have no virtual destructor by design: objects end through Release, in the class
// below, whose destructor is virtual.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// One interface chain (an interface and its bases, named by their ids) with reference counting.
template <class Interface, const IID*... Ids>
class Unknown : public Interface {
public:
    virtual ~Unknown() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || ((iid == *Ids) || ...)) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        refused_interface(iid);
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

protected:
    // Hook for the transcript: which newer interface a caller asked for and did not get.
    virtual void refused_interface(REFIID) {}

private:
    std::atomic<ULONG> refs_{1};
};

#pragma GCC diagnostic pop

// Holds one reference.
template <class T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* adopt) : p_(adopt) {}  // takes over a reference already counted
    static Ref share(T* p) {
        if (p) p->AddRef();
        return Ref(p);
    }
    Ref(const Ref& other) : p_(other.p_) {
        if (p_) p_->AddRef();
    }
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Ref() {
        if (p_) p_->Release();
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T** put() {
        *this = Ref();
        return &p_;
    }

private:
    T* p_ = nullptr;
};

inline std::string narrow(const wchar_t* text) {
    if (!text || !*text) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

inline std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// A plain value handed out through an out-parameter.
template <class T, class V>
HRESULT hand_out_value(V value, T* out) {
    if (!out) return E_POINTER;
    *out = static_cast<T>(value);
    return S_OK;
}

// A string handed out through an LPWSTR* parameter: the caller frees it with CoTaskMemFree.
inline HRESULT hand_out(std::wstring_view text, LPWSTR* out) {
    if (!out) return E_POINTER;
    auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (!copy) return E_OUTOFMEMORY;
    text.copy(copy, text.size());
    copy[text.size()] = L'\0';
    *out = copy;
    return S_OK;
}

}  // namespace vh::webview2_double
