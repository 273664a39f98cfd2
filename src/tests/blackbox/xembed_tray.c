/* A minimal XEmbed system tray for the tests (the freedesktop system tray protocol): owns
 * _NET_SYSTEM_TRAY_S0 on the display, docks every icon that asks, and prints one line for each
 * request ("dock <window>") and once it is ready ("ready"). Runs until it is killed. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <string.h>

static int ignore_error(Display* display, XErrorEvent* error) {
    (void)display;
    printf("x error %d\n", error->error_code);
    fflush(stdout);
    return 0;
}

int main(void) {
    Display* d = XOpenDisplay(NULL);
    if (!d) return 1;
    XSetErrorHandler(ignore_error);
    Window root = DefaultRootWindow(d);
    Window tray = XCreateSimpleWindow(d, root, 0, 0, 200, 40, 0, 0, 0);
    XMapWindow(d, tray);
    Atom selection = XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False);
    Atom opcode = XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False);
    Atom xembed = XInternAtom(d, "_XEMBED", False);
    long horizontal = 0;
    XChangeProperty(d, tray, XInternAtom(d, "_NET_SYSTEM_TRAY_ORIENTATION", False), XA_CARDINAL, 32,
                    PropModeReplace, (unsigned char*)&horizontal, 1);
    XSetSelectionOwner(d, selection, tray, CurrentTime);
    XEvent ev;
    memset(&ev, 0, sizeof ev);
    ev.xclient.type = ClientMessage;
    ev.xclient.window = root;
    ev.xclient.message_type = XInternAtom(d, "MANAGER", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = CurrentTime;
    ev.xclient.data.l[1] = (long)selection;
    ev.xclient.data.l[2] = (long)tray;
    XSendEvent(d, root, False, StructureNotifyMask, &ev);
    XSync(d, False);
    printf("ready\n");
    fflush(stdout);
    int x = 0;
    for (;;) {
        XNextEvent(d, &ev);
        /* SYSTEM_TRAY_REQUEST_DOCK (0) with the icon's window */
        if (ev.type != ClientMessage || ev.xclient.message_type != opcode || ev.xclient.data.l[1] != 0)
            continue;
        Window icon = (Window)ev.xclient.data.l[2];
        printf("dock %lx\n", icon);
        fflush(stdout);
        XReparentWindow(d, icon, tray, x, 0);
        x += 24;
        XResizeWindow(d, icon, 24, 24);
        XMapWindow(d, icon);
        XEvent notify;
        memset(&notify, 0, sizeof notify);
        notify.xclient.type = ClientMessage;
        notify.xclient.window = icon;
        notify.xclient.message_type = xembed;
        notify.xclient.format = 32;
        notify.xclient.data.l[0] = CurrentTime;
        notify.xclient.data.l[1] = 0; /* XEMBED_EMBEDDED_NOTIFY */
        notify.xclient.data.l[3] = (long)tray;
        XSendEvent(d, icon, False, NoEventMask, &notify);
        XSync(d, False);
    }
}
