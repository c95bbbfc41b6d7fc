# The window, started without a display. Every run sits inside a umockdev
# testbed, so no test can reach an adapter really plugged into the machine:
# an empty one for the window on its own, the simulated adapter for updates.
quillmar_test(tst_window NO_CTEST LIBS quillmar_window)
add_test(NAME tst_window COMMAND umockdev-run -- $<TARGET_FILE:tst_window>)
add_test(NAME tst_window_updates
    COMMAND quillmar-sim --tty ttyACM51 -- $<TARGET_FILE:tst_window> updateThroughAdapter closeDuringUpdate)
set_tests_properties(tst_window tst_window_updates PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen" LABELS "gui;thread" TIMEOUT 180)
# The station window offscreen, beside a simulated adapter whose one board
# stays in its boot loader long after its update.
quillmar_test(tst_stationwindow NO_CTEST LIBS quillmar_stationwindow)
add_test(NAME tst_stationwindow
    COMMAND quillmar-sim --tty ttyACM53 --boards 1:200:600000 -- $<TARGET_FILE:tst_stationwindow>)
# Its result hook and a PostgreSQL server are processes; their tests come last.
set_tests_properties(tst_stationwindow PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LANGUAGE=en;${quillmar_tsan_with_processes}" LABELS "gui;thread;realtime" TIMEOUT 180)
# Boards that always fail, each row of failedBoard under its own simulator:
# parameters never answered (the board stays, so it is retried), and boards
# that come and go and fail their check.
foreach(row IN ITEMS "parameters lost, retried|--tty;ttyACM55;--silent;2;--boards;1:200:600000"
                     "crc mismatch, next board|--tty;ttyACM56;--wrong-crc;--boards;3:1500:2000")
    string(REPLACE "|" ";" parts "${row}")
    list(POP_FRONT parts tag)
    string(REPLACE " " "_" name "${tag}")
    string(REPLACE "," "" name "${name}")
    add_test(NAME tst_stationwindow_failures_${name}
        COMMAND quillmar-sim ${parts} -- $<TARGET_FILE:tst_stationwindow> "failedBoard:${tag}")
    set_tests_properties(tst_stationwindow_failures_${name} PROPERTIES
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LANGUAGE=en;QUILLMAR_TEST_SIM=${tag}" LABELS "gui;thread;realtime"
        TIMEOUT 180)
endforeach()
# The same window on a real X server with a window manager and real input
# (xdotool): what is left on screen after a dialog, and where clicks land.
add_test(NAME tst_window_desktop
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/desktop.sh
            $<TARGET_FILE:quillmar-sim> --tty ttyACM52 -- $<TARGET_FILE:tst_window> openByTypingThenUpdate)
set_tests_properties(tst_window_desktop PROPERTIES LABELS "gui;desktop;realtime" TIMEOUT 180)
# What a screen reader finds in the window, read from outside over at-spi.
add_test(NAME window_atspi
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/desktop.sh dbus-run-session --
            ${CMAKE_CURRENT_SOURCE_DIR}/atspi-names.py $<TARGET_FILE:quillmar>)
set_tests_properties(window_atspi PROPERTIES LABELS "gui;desktop" TIMEOUT 60)
# The station window on the same desktop, driven and read from outside:
# tiles through a run of simulated boards, and closing during an update.
foreach(mode run wait stop scan)
    add_test(NAME station_desktop_${mode}
        COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/desktop.sh dbus-run-session --
                ${CMAKE_CURRENT_SOURCE_DIR}/station-desktop.py ${mode}
                $<TARGET_FILE:quillmar-sim> $<TARGET_FILE:quillmar-station> $<TARGET_FILE:screenink>)
    # Alone: three simulated adapters answer in real time while at-spi reads
    # the tiles, and the tests beside them would take the time they need.
    set_tests_properties(station_desktop_${mode} PROPERTIES LABELS "gui;desktop;realtime" TIMEOUT 240 RUN_SERIAL TRUE)
endforeach()
