#!/usr/bin/python3
"""What a terminal of COLUMNS x ROWS shows after the bytes on standard input: one JSON object
{"lines": [...], "wrapped": N, "redrawWrapped": M} where lines are the lines scrolled off the top
followed by the screen, trailing blanks removed and trailing empty lines dropped; wrapped counts
the times text reached past the last column and the terminal wrapped it to the next line, and
redrawWrapped those of them on a line drawn in place (begun by a carriage return over a line that
showed something, with no line feed or screen erase since: a bar, a spinner, a fleet row), with redrawWrappedLines the lines that
ran over."""
import json
import sys

import pyte


class CountingScreen(pyte.HistoryScreen):
    def __init__(self, columns, rows):
        super().__init__(columns, rows, history=100000, ratio=0.5)
        self.wrapped = 0
        self.redraw_wrapped = 0
        self.redraw_wrapped_lines = []
        self.redrawing = False

    def carriage_return(self):
        # Back over a line that shows something: what follows is drawn over it. A blank line (one
        # just cleared) starts afresh, as after a line feed.
        line = self.buffer[self.cursor.y]
        self.redrawing = any(line[x].data != " " for x in range(self.columns))
        super().carriage_return()

    def linefeed(self):
        self.redrawing = False
        super().linefeed()

    def erase_in_display(self, how=0, *args, **kwargs):
        self.redrawing = False
        super().erase_in_display(how, *args, **kwargs)

    def draw(self, data):
        # A character drawn with the cursor already past the last column wraps (DECAWM).
        for char in data:
            if self.cursor.x >= self.columns and pyte.modes.DECAWM in self.mode:
                self.wrapped += 1
                if self.redrawing:
                    self.redraw_wrapped += 1
                    line = self.buffer[self.cursor.y]
                    self.redraw_wrapped_lines.append("".join(line[x].data for x in range(self.columns)))
            super().draw(char)


def text_of(line, columns):
    return "".join(line[x].data for x in range(columns)).rstrip()


def main():
    columns, rows = int(sys.argv[1]), int(sys.argv[2])
    screen = CountingScreen(columns, rows)
    stream = pyte.ByteStream(screen)
    stream.feed(sys.stdin.buffer.read())
    lines = [text_of(line, columns) for line in screen.history.top]
    lines += [text_of(screen.buffer[y], columns) for y in range(rows)]
    while lines and not lines[-1]:
        lines.pop()
    json.dump({"lines": lines, "wrapped": screen.wrapped, "redrawWrapped": screen.redraw_wrapped,
               "redrawWrappedLines": screen.redraw_wrapped_lines}, sys.stdout)


main()
