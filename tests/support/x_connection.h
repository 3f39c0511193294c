// A connection of a test's own to the X server, for the window tests and the end-to-end tests.
// Include it after every other header: Xlib's macros (None, Bool, Status, Font) clash with names
// in them.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <string>
#include <vector>

// A connection of the test's own to the X server: it sees the dialog's window as any other client
// (a window manager, a taskbar) would. One per thread.
class XConnection {
public:
    XConnection() : m_display(XOpenDisplay(nullptr)) {}
    ~XConnection() {
        if (m_display) {
            XCloseDisplay(m_display);
        }
    }
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    Display* Get() const { return m_display; }

    // The 32-bit items of property `name` of `window` (empty when it is missing).
    std::vector<uint32_t> Property32(::Window window, const char* name) const {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char* data = nullptr;
        std::vector<uint32_t> values;
        if (XGetWindowProperty(m_display, window, XInternAtom(m_display, name, False), 0, 1L << 20, False,
                               AnyPropertyType, &type, &format, &count, &remaining, &data) == Success &&
            data && format == 32) {
            // Xlib hands 32-bit items over as longs, sign-extended.
            const long* items = reinterpret_cast<const long*>(data);
            for (unsigned long i = 0; i < count; ++i) {
                values.push_back(static_cast<uint32_t>(items[i]));
            }
        }
        if (data) {
            XFree(data);
        }
        return values;
    }

    // The text of property `name` of `window` (empty when it is missing).
    std::string TextProperty(::Window window, const char* name) const {
        XTextProperty text{};
        std::string value;
        if (XGetTextProperty(m_display, window, &text, XInternAtom(m_display, name, False)) && text.value) {
            value.assign(reinterpret_cast<const char*>(text.value), text.nitems);
            XFree(text.value);
        }
        return value;
    }

    int MapState(::Window window) const {
        XWindowAttributes attributes{};
        XGetWindowAttributes(m_display, window, &attributes);
        return attributes.map_state;
    }

    // The mapped top-level windows named `name`. (xdotool cannot match the UTF-8 names SDL gives
    // its message boxes.)
    std::vector<::Window> FindWindows(const std::string& name) const {
        std::vector<::Window> found;
        ::Window root = 0, parent = 0;
        ::Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(m_display, DefaultRootWindow(m_display), &root, &parent, &children, &count)) {
            return found;
        }
        for (unsigned int i = 0; i < count; ++i) {
            XTextProperty text{};
            XWindowAttributes attributes{};
            if (XGetWMName(m_display, children[i], &text) && text.value) {
                const std::string windowName(reinterpret_cast<const char*>(text.value), text.nitems);
                XFree(text.value);
                if (windowName == name && XGetWindowAttributes(m_display, children[i], &attributes) &&
                    attributes.map_state == IsViewable) {
                    found.push_back(children[i]);
                }
            }
        }
        if (children) {
            XFree(children);
        }
        return found;
    }

private:
    Display* m_display;
};
