/*
 * Shows the loading screen in an SDL window and feeds clicks and keys to the same
 * LoadingView::Press. Update drains the event queue and then calls Render, which takes a
 * ScreenState and redraws only when it or the failure cause has changed. Drawing goes to an
 * off-screen canvas; from there it is copied into picture_ for the PNG files and by Present to the
 * window. The last drawn state is shared: it decides both whether to redraw and what a click hits.
 */
#include "WindowView.h"

#include <SDL.h>
#include <SDL_ttf.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "LoadingView.h"
#include "RichText.h"
#include "launch/Loading.h"
#include "platform/engine/GameObject.h"

namespace player {

namespace {

using screen::Rect;
using screen::Rgb;

constexpr const char* kFontDir = "/usr/share/fonts/truetype/dejavu/";

// SDL keeps only its latest message, so this has to be called right after the failing call.
std::string SdlError(const std::string& what) {
    return what + ": " + SDL_GetError();
}

// A variable that is set but empty counts as not set.
bool EnvSet(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

SDL_Rect ToSdl(const Rect& r) {
    return SDL_Rect{r.x, r.y, r.w, r.h};
}

Rect Inset(const Rect& r, int by) {
    return Rect{r.x + by, r.y + by, r.w - 2 * by, r.h - 2 * by};
}

}  // namespace

bool DisplayAvailable() {
    return EnvSet("DISPLAY") || EnvSet("WAYLAND_DISPLAY");
}

// Owns all SDL and SDL_ttf resources. It is a complete member before the constructor's body runs,
// so an exception there still releases whatever was set up until then; null pointers and the two
// flags mark what was not.
struct WindowView::Sdl {
    SDL_Window* window = nullptr;
    SDL_Surface* canvas = nullptr;
    TTF_Font* text = nullptr;   // the label, panel texts
    TTF_Font* small = nullptr;  // the bytes, the cause
    TTF_Font* bold = nullptr;   // titles and buttons
    bool videoUp = false;
    bool ttfUp = false;

    // The order matters: fonts must be closed before TTF_Quit, and the window destroyed before the
    // video subsystem ends.
    ~Sdl() {
        for (TTF_Font* f : {text, small, bold})
            if (f) TTF_CloseFont(f);
        if (canvas) SDL_FreeSurface(canvas);
        if (window) SDL_DestroyWindow(window);
        if (ttfUp) TTF_Quit();
        if (videoUp) SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }

    TTF_Font* Open(const std::string& file, int size) {
        TTF_Font* f = TTF_OpenFont(file.c_str(), size);
        if (!f) throw std::runtime_error("cannot open the font " + file + ": " + TTF_GetError());
        return f;
    }

    // Needs the canvas, since the pixel value depends on its format.
    Uint32 Map(const Rgb& c) const { return SDL_MapRGB(canvas->format, c.r, c.g, c.b); }
    void Fill(const Rect& r, const Rgb& c) {
        SDL_Rect s = ToSdl(r);
        SDL_FillRect(canvas, &s, Map(c));
    }
    // The border lies inside `r`, so it does not grow the element.
    void Frame(const Rect& r, const Rgb& c, int thickness) {
        Fill({r.x, r.y, r.w, thickness}, c);
        Fill({r.x, r.y + r.h - thickness, r.w, thickness}, c);
        Fill({r.x, r.y, thickness, r.h}, c);
        Fill({r.x + r.w - thickness, r.y, thickness, r.h}, c);
    }

    // Draws `s` at (x, y), clipped to `clip`; returns its width.
    int Blit(SDL_Surface* s, int x, int y, const Rect& clip) {
        // Takes over `s` and frees it, so callers must not use the surface afterwards. Null is
        // accepted and has width 0.
        if (!s) return 0;
        SDL_Rect c = ToSdl(clip);
        SDL_SetClipRect(canvas, &c);
        SDL_Rect at{x, y, s->w, s->h};
        SDL_BlitSurface(s, nullptr, canvas, &at);
        SDL_SetClipRect(canvas, nullptr);
        // Taken from the surface, not from `at`, which SDL_BlitSurface overwrites with the clipped
        // rectangle.
        int w = s->w;
        SDL_FreeSurface(s);
        return w;
    }
    static SDL_Color Colour(const Rgb& c) { return SDL_Color{c.r, c.g, c.b, 255}; }
    // Measures in the font's current style, so the caller has to set bold or italic first. Empty
    // text and failures count as 0.
    int Width(TTF_Font* f, const std::string& t) const {
        int w = 0, h = 0;
        if (t.empty() || TTF_SizeUTF8(f, t.c_str(), &w, &h) != 0) return 0;
        return w;
    }
    // One line, centred in `r` (or from its left edge).
    void Line(TTF_Font* f, const std::string& t, const Rgb& c, const Rect& r, bool centred,
              bool underline = false) {
        if (t.empty()) return;
        // The font object is shared by many texts, so the style is put back right after rendering.
        TTF_SetFontStyle(f, underline ? TTF_STYLE_UNDERLINE : TTF_STYLE_NORMAL);
        SDL_Surface* s = TTF_RenderUTF8_Blended(f, t.c_str(), Colour(c));
        TTF_SetFontStyle(f, TTF_STYLE_NORMAL);
        if (!s) return;
        // For a text wider than `r` the offset is negative, and the clip then cuts both ends
        // evenly.
        int x = centred ? r.x + (r.w - s->w) / 2 : r.x;
        Blit(s, x, r.y + (r.h - s->h) / 2, r);
    }
    // Text wrapped to the width of `r`, from its top (centred vertically when it fits).
    void Wrapped(TTF_Font* f, const std::string& t, const Rgb& c, const Rect& r) {
        if (t.empty()) return;
        SDL_Surface* s =
            TTF_RenderUTF8_Blended_Wrapped(f, t.c_str(), Colour(c), static_cast<Uint32>(r.w));
        if (!s) return;
        // A text that is too tall starts at the top, so its beginning stays readable and the clip
        // cuts the end.
        int y = s->h < r.h ? r.y + (r.h - s->h) / 2 : r.y;
        Blit(s, r.x, y, r);
    }
    void Button(const Rect& r, const Rgb& fill, const std::string& t, const Rgb& ink) {
        Fill(r, fill);
        Line(bold, t, ink, r, true);
    }
};

// Throws std::runtime_error when any step fails. Fonts are opened before the window is created, so
// a missing font is reported without a window flashing up.
WindowView::WindowView(Game::Loading* loading, LoadingView* keys, Options options, Hooks hooks)
    : sdl_(std::make_unique<Sdl>()),
      loading_(loading),
      keys_(keys),
      options_(std::move(options)),
      hooks_(std::move(hooks)) {
    // `loading` is a plain pointer that does not keep its object alive; this weak handle lets
    // Alive notice when the object is gone.
    if (loading_ && loading_->gameObject()) loadingObject_ = loading_->gameObject()->Weak();
    if (!DisplayAvailable()) throw std::runtime_error("no display (DISPLAY is not set)");
    // The player handles Ctrl-C and SIGTERM itself.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // Only the display the environment names (SDL_VIDEODRIVER still wins): an X
    // server that cannot be reached must not end in a full-screen console driver.
    SDL_SetHint(SDL_HINT_VIDEODRIVER, EnvSet("WAYLAND_DISPLAY") ? "wayland,x11" : "x11");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) throw std::runtime_error(SdlError("cannot open a window"));
    // Set only after success, so the destructor ends just what was started.
    sdl_->videoUp = true;
    if (TTF_Init() != 0) throw std::runtime_error(std::string("cannot draw text: ") + TTF_GetError());
    sdl_->ttfUp = true;
    // A font file given in the options serves for regular and bold text alike; the DejaVu pair is
    // only the default.
    const std::string regular = options_.fontFile.empty() ? std::string(kFontDir) + "DejaVuSans.ttf"
                                                          : options_.fontFile;
    const std::string boldFile = options_.fontFile.empty()
                                     ? std::string(kFontDir) + "DejaVuSans-Bold.ttf"
                                     : options_.fontFile;
    sdl_->text = sdl_->Open(regular, 20);
    sdl_->small = sdl_->Open(regular, 15);
    sdl_->bold = sdl_->Open(boldFile, 20);
    sdl_->window = SDL_CreateWindow(options_.title.c_str(), SDL_WINDOWPOS_CENTERED,
                                    SDL_WINDOWPOS_CENTERED, screen::kWidth, screen::kHeight,
                                    SDL_WINDOW_SHOWN);
    if (!sdl_->window) throw std::runtime_error(SdlError("cannot open a window"));
    // This format has 32 bits per pixel, and Render reads the canvas as Uint32. Another pixel size
    // would need a change there.
    sdl_->canvas = SDL_CreateRGBSurfaceWithFormat(0, screen::kWidth, screen::kHeight, 32,
                                                  SDL_PIXELFORMAT_RGB888);
    if (!sdl_->canvas) throw std::runtime_error(SdlError("cannot draw the window"));
}

// Defined here because unique_ptr can delete Sdl only where the type is complete.
WindowView::~WindowView() = default;

bool WindowView::Alive() const {
    // The order is needed: loading_ may be followed only once the weak handle shows that the
    // object still exists.
    return loading_ && !loadingObject_.expired() && !loading_->destroyed();
}

// Paints from back to front on the canvas, starting with every background row, so nothing of the
// previous picture remains.
void WindowView::Draw(const ScreenState& s, const std::string& cause) {
    Sdl& d = *sdl_;
    for (int y = 0; y < screen::kHeight; ++y)
        d.Fill({0, y, screen::kWidth, 1}, screen::BackgroundAt(y));

    if (s.labelShown) {
        // Plain text becomes a single unstyled span, so both kinds take the same path below.
        std::vector<RichSpan> spans(1);
        if (s.richText)
            spans = RichTextSpans(s.label);
        else
            spans[0].text = s.label;
        auto style = [](const RichSpan& span) {
            return (span.bold ? TTF_STYLE_BOLD : 0) | (span.italic ? TTF_STYLE_ITALIC : 0) |
                   (span.underline ? TTF_STYLE_UNDERLINE : 0);
        };
        // Two passes: the whole width must be known before the first span can be placed. A total
        // of 300 starts at 80 + (800 - 300) / 2 = 330; text wider than 800 starts at 80 and loses
        // its right end.
        int total = 0;
        for (const auto& span : spans) {
            TTF_SetFontStyle(d.text, style(span));
            total += d.Width(d.text, span.text);
        }
        int x = screen::kLabel.x + std::max(0, (screen::kLabel.w - total) / 2);
        for (const auto& span : spans) {
            if (span.text.empty()) continue;
            TTF_SetFontStyle(d.text, style(span));
            SDL_Surface* surface = TTF_RenderUTF8_Blended(
                d.text, span.text.c_str(), Sdl::Colour(span.colour.value_or(screen::kLabelText)));
            if (surface)
                x += d.Blit(surface, x, screen::kLabel.y + (screen::kLabel.h - surface->h) / 2,
                            screen::kLabel);
        }
        // The panel texts use this font too, and Wrapped does not set a style itself.
        TTF_SetFontStyle(d.text, TTF_STYLE_NORMAL);
    }
    if (s.barShown) {
        d.Fill(screen::kBarTrack, screen::kBarTrackColour);
        Rect fill = screen::kBarTrack;
        // At 0.25 the fill is 180 pixels wide.
        fill.w = screen::BarFillWidth(s.bar);
        if (fill.w > 0) d.Fill(fill, screen::kBarFill);
        d.Line(d.small, s.bytes, screen::kBytesText, screen::kBytes, true);
    }

    // From here on one panel is drawn, chosen in the order that screen::Targets uses for clicks.
    if (!s.netError && !s.notice && !s.login) return;
    d.Fill(screen::kPanel, screen::kPanelFill);
    d.Frame(screen::kPanel, screen::kPanelBorder, 2);
    if (s.netError) {
        d.Line(d.bold, "Network error", screen::kErrorTitle, screen::kPanelTitle, true);
        // The cause is used when the hook supplied one; the fixed sentence stands in for an empty
        // one.
        d.Wrapped(d.small,
                  cause.empty() ? "The game's content could not be checked. Try again." : cause,
                  screen::kInk, screen::kCauseText);
        d.Button(screen::kRetryButton, screen::kRetryButtonFill, "Retry", screen::kButtonText);
    } else if (s.notice) {
        d.Line(d.bold, "Please agree first", screen::kInk, screen::kPanelTitle, true);
        d.Wrapped(d.text,
                  "To log in, agree to the user agreement and the privacy policy.",
                  screen::kInk, screen::kNoticeText);
        d.Line(d.text, "User agreement", screen::kLink, screen::kNoticeUserLink, false, true);
        d.Line(d.text, "Privacy policy", screen::kLink, screen::kNoticePrivacyLink, false, true);
        d.Button(screen::kAgreeButton, screen::kPrimaryButton, "Agree", screen::kButtonText);
        d.Button(screen::kDeclineButton, screen::kSecondaryButton, "Decline", screen::kInk);
    } else {
        d.Line(d.bold, "Log in", screen::kInk, screen::kPanelTitle, true);
        d.Frame(screen::kCheckbox, screen::kInk, 2);
        // The inset equals the frame's thickness, so the tick colour leaves the border visible:
        // the 24 pixel box gets a 20 pixel square at (264, 180).
        d.Fill(Inset(screen::kCheckbox, 2),
               s.agreed ? screen::kCheckboxTicked : screen::kCheckboxEmpty);
        d.Wrapped(d.text, "I agree to the user agreement and the privacy policy", screen::kInk,
                  screen::kAgreeText);
        d.Line(d.text, "User agreement", screen::kLink, screen::kUserLink, false, true);
        d.Line(d.text, "Privacy policy", screen::kLink, screen::kPrivacyLink, false, true);
        d.Button(screen::kLoginButton, screen::kPrimaryButton, "Log in", screen::kButtonText);
    }
}

void WindowView::Present() {
    // Asked for anew each time, because SDL invalidates the window's surface when the window
    // changes size.
    SDL_Surface* target = SDL_GetWindowSurface(sdl_->window);
    if (!target) return;  // minimised or gone: drawn again on the next change or exposure
    SDL_BlitSurface(sdl_->canvas, nullptr, target, nullptr);
    SDL_UpdateWindowSurface(sdl_->window);
}

void WindowView::Render() {
    // Once the screen's object is gone this gives the empty state, so the window falls back to the
    // bare background.
    ScreenState s = TakeScreenState(Alive() ? loading_ : nullptr);
    std::string cause;
    // The cause is asked for only while the error panel is up; otherwise it stays empty and cannot
    // trigger a redraw.
    if (s.netError && hooks_.failureCause) cause = hooks_.failureCause().value_or("");
    // Also what makes the numbered screenshots one per change and not one per call.
    if (last_ && *last_ == s && cause == lastCause_) return;
    last_ = s;
    lastCause_ = cause;
    Draw(s, cause);
    // The picture as it went to the window: one read of the canvas.
    SDL_Surface* c = sdl_->canvas;
    picture_.width = c->w;
    picture_.height = c->h;
    picture_.pixels.resize(static_cast<size_t>(c->w) * static_cast<size_t>(c->h) * 3);
    // SDL requires the lock around direct access to the pixels of surfaces that need it.
    SDL_LockSurface(c);
    for (int y = 0; y < c->h; ++y) {
        // The pitch counts bytes and may exceed the row's own pixels, so rows are found by byte
        // steps and only then read as Uint32.
        const auto* row = reinterpret_cast<const Uint32*>(static_cast<const Uint8*>(c->pixels) +
                                                          static_cast<ptrdiff_t>(y) * c->pitch);
        for (int x = 0; x < c->w; ++x) {
            Uint8 r, g, b;
            SDL_GetRGB(row[x], c->format, &r, &g, &b);
            // Three bytes per pixel without padding, as RgbImage expects: pixel (1, 1) starts at
            // (960 + 1) * 3 = 2883.
            size_t i = (static_cast<size_t>(y) * static_cast<size_t>(c->w) + static_cast<size_t>(x)) * 3;
            picture_.pixels[i] = r;
            picture_.pixels[i + 1] = g;
            picture_.pixels[i + 2] = b;
        }
    }
    SDL_UnlockSurface(c);
    Present();
    if (options_.screenshotsDir && !shotsError_) {
        char name[32];
        std::snprintf(name, sizeof name, "screen-%04d.png", shots_ + 1);
        try {
            SaveScreenshot((std::filesystem::path(*options_.screenshotsDir) / name).string());
            // Counted only after a successful write, so the file numbers have no gaps.
            ++shots_;
        } catch (const std::exception& e) {
            // The first failure is kept and ends the series, while the window itself goes on.
            shotsError_ = e.what();
        }
    }
}

void WindowView::SaveScreenshot(const std::string& path) const {
    // Writes the picture of the last redraw, not the state of this moment. WritePng throws when
    // there is no picture yet.
    WritePng(path, picture_);
}

void WindowView::Update() {
    SDL_Event e;
    // Takes all waiting events first, so clicks are matched against the picture the user saw,
    // before Render replaces it.
    while (SDL_PollEvent(&e)) {
        switch (e.type) {
            case SDL_QUIT:
                if (hooks_.stop) hooks_.stop();
                break;
            case SDL_WINDOWEVENT:
                // The canvas still holds the picture, so copying it again is enough. Render would
                // do nothing here, as the state has not changed.
                if (e.window.event == SDL_WINDOWEVENT_EXPOSED ||
                    e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED)
                    Present();
                break;
            case SDL_MOUSEBUTTONDOWN:
                // The window is created at the layout's size and is not resizable, so mouse
                // coordinates are used as layout coordinates without scaling. Before the first
                // Render there is no state to click on.
                if (e.button.button == SDL_BUTTON_LEFT && last_ && keys_)
                    if (auto key = screen::KeyAt(*last_, e.button.x, e.button.y)) keys_->Press(*key);
                break;
            case SDL_KEYDOWN:
                // SDL's codes for a to z are consecutive and do not depend on Shift, so the
                // difference gives the letter: SDLK_r becomes 'r'.
                if (keys_ && e.key.keysym.sym >= SDLK_a && e.key.keysym.sym <= SDLK_z)
                    keys_->Press(static_cast<char>('a' + (e.key.keysym.sym - SDLK_a)));
                break;
            default:
                break;
        }
    }
    Render();
}

}  // namespace player
