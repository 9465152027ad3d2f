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
<context>
    <name>kst::app::MainScreen</name>
    <message>
        <source>Please try again. If mirroring still does not work, please restart your Mac, TV, and the network router.</source>
        <translation>Please try again. If mirroring still does not work, please restart your computer, TV, and the network router.</translation>
    </message>
    <message>
        <source>Please also check your firewall settings. Go to System Preferences… -&gt; Security &amp; Privacy -&gt; Firewall tab. Click the lock and enter your password to enable changes. Then click the button Firewall Options… Make sure %1 is allowed to receive incoming network connections: if it is present in the applications list, &quot;Allow incoming connections&quot; must be chosen for it; if it is not present in the list, add it or check the option &quot;Automatically allow signed software to receive incoming connections&quot;. Quit the application and launch it again.</source>
        <translation>Please also check your firewall settings: the TV fetches the stream from this computer and the TV&apos;s receiver app connects back to it, so incoming TCP connections to the ports 8080–8090 and 9001–9010 must be allowed for %1. Quit the application and launch it again.</translation>
    </message>
    <message>
        <source>The connection between your Mac and your TV failed. Please check the following:</source>
        <translation>The connection between your computer and your TV failed. Please check the following:</translation>
    </message>
    <message>
        <source>  1. Make sure there is sufficient bandwidth on your local network. Preferably connect the TV to your router with a LAN Cable. Alternatively, use an &quot;AC&quot; Wi-Fi router. With a wireless connection, make sure that your Mac, TV, and router are all located in the same room.</source>
        <translation>  1. Make sure there is sufficient bandwidth on your local network. Preferably connect the TV to your router with a LAN Cable. Alternatively, use an &quot;AC&quot; Wi-Fi router. With a wireless connection, make sure that your computer, TV, and router are all located in the same room.</translation>
    </message>
    <message>
        <source>  2. Restart your Mac, router and TV.</source>
        <translation>  2. Restart your computer, router and TV.</translation>
    </message>
    <message>
        <source>Allow %1 to share your screen to TV</source>
        <translation>%1 could not capture your screen</translation>
    </message>
    <message>
        <source>Please open System Preferences, click &quot;Screen Recording&quot; on the left, and select checkbox next to &quot;%1&quot;. Then quit the app, and run it again.</source>
        <translation>Screen capture needs an X11 session (Xorg, or XWayland for XWayland windows only). Log in to an X11 session, then run %1 again.</translation>
    </message>
    <message>
        <source>Open System Preferences</source>
        <translation>OK</translation>
    </message>
</context>
<context>
    <name>MainScreen</name>
    <message>
        <source>Open System Preferences</source>
        <translation>OK</translation>
    </message>
</context>
</TS>
