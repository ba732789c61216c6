#!/usr/bin/env python3
"""Reads Ebbwatch_Test's windows through the accessibility interface (AT-SPI), as a screen reader
would, for the Linux end-to-end runs (scripts/lib/e2e_linux_run.sh).

Usage: e2e_atspi.py PID button | press | alarm | ok | tree | watch
  button  prints "STATE X Y WIDTH HEIGHT NAME" of the "Start test" push button: STATE is enabled
          or disabled, then its extents in screen pixels (relative to its window where the window
          system gives no screen positions, as on Wayland) and its accessible name. Exit status 1
          while there is none.
  press   does the "Start test" button's Press action, as a screen reader's user presses it.
          Exit status 1 while there is no button, or it offers no Press action.
  alarm   prints the showing alert box as lines "title: ...", "text: ..." (one per text line) and
          "button: ..." (one per button). Exit status 1 while there is none.
  ok      does the Press action of the showing alert box's "OK" button. Exit status 1 while there
          is none.
  tree    prints the accessible tree of the program, one object per line (for diagnosis).
  watch   runs until ended: prints "ready STATE" once it listens, then one line "enabled" or
          "disabled" for each change of the button's enabled state that the program reports, in
          the order it reports them (events, not samples: a change is recorded however briefly it
          lasts and however late this process gets to run). Exit status 1 while there is no button.
Exit status 2 when the program is not on the accessibility bus.
"""
import sys
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

BUTTON_NAME = "Start test"
OK_NAME = "OK"
PRESS_ACTION = "Press"  # the action Qt gives its push buttons


def application(pid):
    desktop = Atspi.get_desktop(0)
    for index in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(index)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except gi.repository.GLib.Error:
            continue  # an application that left the bus while being asked
    return None


def descendants(node, depth=0):
    """The node and everything below it, depth first, with each one's depth."""
    yield node, depth
    for index in range(node.get_child_count()):
        child = node.get_child_at_index(index)
        if child is not None:
            yield from descendants(child, depth + 1)


def showing(node):
    return node.get_state_set().contains(Atspi.StateType.SHOWING)


def extents(node):
    box = node.get_extents(Atspi.CoordType.SCREEN)
    return box.x, box.y, box.width, box.height


def start_button(app):
    for node, _ in descendants(app):
        if node.get_role() == Atspi.Role.PUSH_BUTTON and node.get_name() == BUTTON_NAME and showing(node):
            return node
    return None


def alarm_box(app):
    for index in range(app.get_child_count()):
        window = app.get_child_at_index(index)
        if window is not None and window.get_role() == Atspi.Role.ALERT and showing(window):
            return window
    return None


def text_of(node):
    if "Text" in node.get_interfaces():
        return Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node))
    return node.get_name()


def press(node):
    """Does the node's Press action; False when it offers none or the action failed."""
    if node is None or "Action" not in node.get_interfaces():
        return False
    for index in range(Atspi.Action.get_n_actions(node)):
        # The action's own name, not the translated one; this version of the bindings has no other
        # getter for it than one marked deprecated.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            name = Atspi.Action.get_action_name(node, index)
        if name == PRESS_ACTION:
            return Atspi.Action.do_action(node, index)
    return False


def ok_button(box):
    for node, _ in descendants(box):
        if node.get_role() == Atspi.Role.PUSH_BUTTON and node.get_name() == OK_NAME and showing(node):
            return node
    return None


def watch(app):
    """Prints the button's enabled-state changes as the program reports them, until ended."""
    button = start_button(app)
    if button is None:
        return 1
    pid = app.get_process_id()

    def on_change(event):
        source = event.source
        try:
            if (source.get_role() == Atspi.Role.PUSH_BUTTON and source.get_name() == BUTTON_NAME
                    and source.get_process_id() == pid):
                print("enabled" if event.detail1 else "disabled", flush=True)
        except gi.repository.GLib.Error:
            pass  # an object that left the bus while being asked

    listener = Atspi.EventListener.new(on_change)
    listener.register("object:state-changed:enabled")
    # Registering waits for the registry's reply, and the registry tells the program of the new
    # listener before replying; the program therefore takes note of it before it answers this later
    # question, and reports every change after "ready".
    button.clear_cache()
    enabled = button.get_state_set().contains(Atspi.StateType.ENABLED)
    print("ready", "enabled" if enabled else "disabled", flush=True)
    Atspi.event_main()
    return 0


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in ("button", "press", "alarm", "ok", "tree", "watch"):
        sys.exit(__doc__)
    app = application(int(sys.argv[1]))
    if app is None:
        return 2
    if sys.argv[2] == "tree":
        for node, depth in descendants(app):
            states = " ".join(s.value_nick for s in node.get_state_set().get_states())
            print(f"{'  ' * depth}{node.get_role_name()} '{node.get_name()}' [{states}]")
        return 0
    if sys.argv[2] == "watch":
        return watch(app)
    if sys.argv[2] == "button":
        button = start_button(app)
        if button is None:
            return 1
        enabled = button.get_state_set().contains(Atspi.StateType.ENABLED)
        print("enabled" if enabled else "disabled", *extents(button), button.get_name())
        return 0
    if sys.argv[2] == "press":
        return 0 if press(start_button(app)) else 1
    box = alarm_box(app)
    if box is None:
        return 1
    if sys.argv[2] == "ok":
        return 0 if press(ok_button(box)) else 1
    print(f"title: {box.get_name()}")
    for node, _ in descendants(box):
        role = node.get_role()
        if role == Atspi.Role.LABEL and showing(node):
            for line in text_of(node).splitlines():
                print(f"text: {line}")
        elif role == Atspi.Role.PUSH_BUTTON and showing(node):
            print(f"button: {node.get_name()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
