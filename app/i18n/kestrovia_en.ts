<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>ActionModeSegmentedControl</name>
    <message>
        <source>Mirror Mac Screen</source>
        <extracomment>Title of the mode that mirrors the computer&apos;s screen</extracomment>
        <translation>Mirror Screen</translation>
    </message>
</context>
</TS>
