<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU" sourcelanguage="en_US">
<context>
    <name>ShowLog</name>
    <message>
        <source>Log</source>
        <translation>Журнал</translation>
    </message>
    <message>
        <source>&amp;Copy</source>
        <translation>&amp;Копировать</translation>
    </message>
    <message>
        <source>Copy</source>
        <translation>Копировать</translation>
    </message>
    <message>
        <source>&amp;Save…</source>
        <translation>&amp;Сохранить…</translation>
    </message>
    <message>
        <source>Save</source>
        <translation>Сохранить</translation>
    </message>
    <message>
        <source>Save log</source>
        <translation>Сохранить журнал</translation>
    </message>
    <message>
        <source>Text files (*.txt);;All files (*)</source>
        <translation>Текстовые файлы (*.txt);;Все файлы (*)</translation>
    </message>
    <message>
        <source>cannot write %1: %2</source>
        <translation>не удаётся записать %1: %2</translation>
    </message>
</context>
<context>
    <name>quillmar::HistoryDialog</name>
    <message>
        <source>Board</source>
        <translation>Плата</translation>
    </message>
    <message>
        <source>Board id or #number</source>
        <translation>Идентификатор платы или #номер</translation>
    </message>
    <message>
        <source>Time</source>
        <translation>Время</translation>
    </message>
    <message>
        <source>Slot</source>
        <translation>Место</translation>
    </message>
    <message>
        <source>Attempt</source>
        <translation>Попытка</translation>
    </message>
    <message>
        <source>Outcome</source>
        <translation>Результат</translation>
    </message>
    <message>
        <source>Seconds</source>
        <translation>Секунды</translation>
    </message>
    <message>
        <source>Records</source>
        <translation>Записи</translation>
    </message>
    <message>
        <source>History status</source>
        <translation>Состояние истории</translation>
    </message>
    <message>
        <source>Reading the records…</source>
        <translation>Чтение записей…</translation>
    </message>
    <message>
        <source>Records today: %1</source>
        <translation>Записей за сегодня: %1</translation>
    </message>
    <message>
        <source>Cannot read the records: %1</source>
        <translation>Не удаётся прочитать записи: %1</translation>
    </message>
    <message>
        <source>Log: %1, attempt %2</source>
        <translation>Журнал: %1, попытка %2</translation>
    </message>
    <message>
        <source>&amp;Report…</source>
        <translation>&amp;Отчёт…</translation>
    </message>
    <message>
        <source>Report</source>
        <translation>Отчёт</translation>
    </message>
    <message>
        <source>Writing the report…</source>
        <translation>Запись отчёта…</translation>
    </message>
    <message>
        <source>Report written: %1</source>
        <translation>Отчёт записан: %1</translation>
    </message>
    <message>
        <source>Cannot write the report: %1</source>
        <translation>Не удаётся записать отчёт: %1</translation>
    </message>
    <message>
        <source>History</source>
        <translation>История</translation>
    </message>
    <message>
        <source>From</source>
        <translation>С</translation>
    </message>
    <message>
        <source>To</source>
        <translation>По</translation>
    </message>
    <message>
        <source>&amp;From:</source>
        <translation>&amp;С:</translation>
    </message>
    <message>
        <source>&amp;To:</source>
        <translation>&amp;По:</translation>
    </message>
    <message>
        <source>Serial number</source>
        <translation>Серийный номер</translation>
    </message>
    <message>
        <source>Export &amp;CSV…</source>
        <translation>Экспорт &amp;CSV…</translation>
    </message>
    <message>
        <source>Export CSV</source>
        <translation>Экспорт CSV</translation>
    </message>
    <message>
        <source>CSV files (*.csv);;All files (*)</source>
        <translation>Файлы CSV (*.csv);;Все файлы (*)</translation>
    </message>
    <message>
        <source>cannot write %1: %2</source>
        <translation>не удаётся записать %1: %2</translation>
    </message>
    <message>
        <source>Records: %1</source>
        <translation>Записей: %1</translation>
    </message>
</context>
<context>
    <name>quillmar::SlotTile</name>
    <message>
        <source>State</source>
        <translation>Состояние</translation>
    </message>
    <message>
        <source>Progress</source>
        <translation>Ход прошивки</translation>
    </message>
    <message>
        <source>Passed</source>
        <translation>Годных</translation>
    </message>
    <message>
        <source>Failed</source>
        <translation>Брак</translation>
    </message>
    <message>
        <source>Last line</source>
        <translation>Последняя строка</translation>
    </message>
    <message>
        <source>Passed:</source>
        <translation>Годных:</translation>
    </message>
    <message>
        <source>Failed:</source>
        <translation>Брак:</translation>
    </message>
    <message>
        <source>Last line:</source>
        <translation>Последняя строка:</translation>
    </message>
    <message>
        <source>Board id</source>
        <translation>Идентификатор платы</translation>
    </message>
    <message>
        <source>Board id, then Enter</source>
        <translation>Идентификатор платы, затем Enter</translation>
    </message>
    <message>
        <source>Log…</source>
        <translation>Журнал…</translation>
    </message>
    <message>
        <source>Log</source>
        <translation>Журнал</translation>
    </message>
    <message>
        <source>unknown</source>
        <translation>неизвестен</translation>
    </message>
    <message>
        <source>FAILED</source>
        <translation>БРАК</translation>
    </message>
    <message>
        <source>FAILED: %1</source>
        <translation>БРАК: %1</translation>
    </message>
    <message>
        <source>passed</source>
        <translation>годна</translation>
    </message>
    <message>
        <source>no adapter</source>
        <translation>нет адаптера</translation>
    </message>
    <message>
        <source>waiting for a board</source>
        <translation>ожидание платы</translation>
    </message>
    <message>
        <source>flashing</source>
        <translation>прошивка</translation>
    </message>
    <message>
        <source>remove the board</source>
        <translation>снимите плату</translation>
    </message>
    <message>
        <source>stopped</source>
        <translation>остановлено</translation>
    </message>
    <message>
        <source>adapter ready</source>
        <translation>адаптер готов</translation>
    </message>
    <message>
        <source>not in this profile</source>
        <translation>не в этом профиле</translation>
    </message>
    <message>
        <source>Board number</source>
        <translation>Номер платы</translation>
    </message>
    <message>
        <source>No. %1</source>
        <translation>№ %1</translation>
    </message>
    <message>
        <source>opening records…</source>
        <translation>открываются записи…</translation>
    </message>
    <message>
        <source>entering the boot loader…</source>
        <translation>вход в загрузчик…</translation>
    </message>
    <message>
        <source>sending the parameters…</source>
        <translation>передача параметров…</translation>
    </message>
    <message>
        <source>erasing…</source>
        <translation>очистка памяти…</translation>
    </message>
    <message>
        <source>bank %1: waiting for its slot…</source>
        <translation>банк %1: ожидание буфера…</translation>
    </message>
    <message>
        <source>bank %1: writing…</source>
        <translation>банк %1: запись…</translation>
    </message>
    <message>
        <source>finishing the last banks…</source>
        <translation>завершение записи банков…</translation>
    </message>
    <message>
        <source>verifying…</source>
        <translation>проверка CRC…</translation>
    </message>
    <message>
        <source>flashed</source>
        <translation>прошита</translation>
    </message>
    <message>
        <source>no image</source>
        <translation>нет образа</translation>
    </message>
    <message>
        <source>the image runs past the address space</source>
        <translation>образ выходит за пределы адресного пространства</translation>
    </message>
    <message>
        <source>the adapter&apos;s port could not be opened</source>
        <translation>порт адаптера не открылся</translation>
    </message>
    <message>
        <source>no answer from the board</source>
        <translation>плата не отвечает</translation>
    </message>
    <message>
        <source>the flash was not erased</source>
        <translation>память не очистилась</translation>
    </message>
    <message>
        <source>bank slot 0 stayed busy</source>
        <translation>буфер банка 0 остался занят</translation>
    </message>
    <message>
        <source>bank slot 1 stayed busy</source>
        <translation>буфер банка 1 остался занят</translation>
    </message>
    <message>
        <source>the CRC check never ended</source>
        <translation>проверка CRC не закончилась</translation>
    </message>
    <message>
        <source>CRC mismatch</source>
        <translation>CRC не совпала</translation>
    </message>
    <message>
        <source>the adapter was pulled out</source>
        <translation>адаптер отключён</translation>
    </message>
    <message>
        <source>Board</source>
        <translation>Плата</translation>
    </message>
    <message>
        <source>Step</source>
        <translation>Этап</translation>
    </message>
    <message>
        <source>Attempt</source>
        <translation>Попытка</translation>
    </message>
    <message>
        <source>Adapter</source>
        <translation>Адаптер</translation>
    </message>
    <message>
        <source>Adapter:</source>
        <translation>Адаптер:</translation>
    </message>
    <message>
        <source>The running board&apos;s log and the last finished board&apos;s</source>
        <translation>Журнал платы в работе и последней законченной</translation>
    </message>
    <message>
        <source>attempt %1 of %2</source>
        <translation>попытка %1 из %2</translation>
    </message>
    <message>
        <source>another board answered mid-update</source>
        <translation>во время записи ответила другая плата</translation>
    </message>
    <message>
        <source>checked, nothing flashed</source>
        <translation>проверено, ничего не записано</translation>
    </message>
    <message>
        <source>no serial number to be had</source>
        <translation>серийный номер не получен</translation>
    </message>
</context>
<context>
    <name>quillmar::StationWindow</name>
    <message>
        <source>Open profile</source>
        <translation>Открыть профиль</translation>
    </message>
    <message>
        <source>&amp;File</source>
        <translation>&amp;Файл</translation>
    </message>
    <message>
        <source>&amp;Open profile…</source>
        <translation>&amp;Открыть профиль…</translation>
    </message>
    <message>
        <source>Station profiles (*.json);;All files (*)</source>
        <translation>Профили станции (*.json);;Все файлы (*)</translation>
    </message>
    <message>
        <source>&amp;Save profile…</source>
        <translation>&amp;Сохранить профиль…</translation>
    </message>
    <message>
        <source>Save profile</source>
        <translation>Сохранить профиль</translation>
    </message>
    <message>
        <source>&amp;Quit</source>
        <translation>В&amp;ыход</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>Настройки</translation>
    </message>
    <message>
        <source>&amp;Start</source>
        <translation>&amp;Пуск</translation>
    </message>
    <message>
        <source>Start</source>
        <translation>Пуск</translation>
    </message>
    <message>
        <source>S&amp;top</source>
        <translation>&amp;Стоп</translation>
    </message>
    <message>
        <source>Stop</source>
        <translation>Стоп</translation>
    </message>
    <message>
        <source>Station</source>
        <translation>Станция</translation>
    </message>
    <message>
        <source>Stopped</source>
        <translation>Остановлена</translation>
    </message>
    <message>
        <source>Today</source>
        <translation>Сегодня</translation>
    </message>
    <message>
        <source>&amp;History…</source>
        <translation>&amp;История…</translation>
    </message>
    <message>
        <source>History</source>
        <translation>История</translation>
    </message>
    <message>
        <source>Today&apos;s records of this image</source>
        <translation>Записи этого образа за сегодня</translation>
    </message>
    <message>
        <source>Image</source>
        <translation>Образ</translation>
    </message>
    <message>
        <source>Choose…</source>
        <translation>Выбрать…</translation>
    </message>
    <message>
        <source>Choose image</source>
        <translation>Выбрать образ</translation>
    </message>
    <message>
        <source>Image details</source>
        <translation>Сведения об образе</translation>
    </message>
    <message>
        <source>no image</source>
        <translation>нет образа</translation>
    </message>
    <message>
        <source>&amp;Image:</source>
        <translation>Об&amp;раз:</translation>
    </message>
    <message>
        <source>Format</source>
        <translation>Формат</translation>
    </message>
    <message>
        <source>Address</source>
        <translation>Адрес</translation>
    </message>
    <message>
        <source>the file&apos;s own, else 0x0800C800</source>
        <translation>из файла, иначе 0x0800C800</translation>
    </message>
    <message>
        <source>Pace</source>
        <translation>Темп</translation>
    </message>
    <message>
        <source> ms</source>
        <translation> мс</translation>
    </message>
    <message>
        <source>Grace</source>
        <translation>Запас времени</translation>
    </message>
    <message>
        <source>Retries</source>
        <translation>Повторы</translation>
    </message>
    <message>
        <source>Trigger</source>
        <translation>Триггер</translation>
    </message>
    <message>
        <source>&amp;Format:</source>
        <translation>&amp;Формат:</translation>
    </message>
    <message>
        <source>&amp;Address:</source>
        <translation>&amp;Адрес:</translation>
    </message>
    <message>
        <source>&amp;Pace:</source>
        <translation>&amp;Темп:</translation>
    </message>
    <message>
        <source>&amp;Grace:</source>
        <translation>&amp;Запас:</translation>
    </message>
    <message>
        <source>&amp;Retries:</source>
        <translation>По&amp;вторы:</translation>
    </message>
    <message>
        <source>&amp;Trigger:</source>
        <translation>Три&amp;ггер:</translation>
    </message>
    <message>
        <source>cannot load %1: %2</source>
        <translation>не удаётся загрузить %1: %2</translation>
    </message>
    <message>
        <source>no data</source>
        <translation>нет данных</translation>
    </message>
    <message>
        <source>%1, %2 bytes, CRC-16 %3, SHA-256 %4…</source>
        <translation>%1, байт: %2, CRC-16 %3, SHA-256 %4…</translation>
    </message>
    <message>
        <source>The stdin trigger updates one slot: the profile must name exactly one.</source>
        <translation>Триггер stdin прошивает одно место: в профиле должно быть ровно одно.</translation>
    </message>
    <message>
        <source>No adapter is plugged in: plug one in, then Start.</source>
        <translation>Ни один адаптер не подключён: подключите адаптер, затем нажмите «Пуск».</translation>
    </message>
    <message>
        <source>None of the profile&apos;s slots has its adapter plugged in: plug them in, then Start.</source>
        <translation>Ни у одного места из профиля не подключён адаптер: подключите их, затем нажмите «Пуск».</translation>
    </message>
    <message>
        <source>Running</source>
        <translation>Работает</translation>
    </message>
    <message>
        <source>Stopping: no new boards; updates running finish</source>
        <translation>Остановка: новые платы не принимаются, начатые прошивки завершаются</translation>
    </message>
    <message>
        <source>No image: its records are what History shows.</source>
        <translation>Нет образа: История показывает записи по образу.</translation>
    </message>
    <message>
        <source>This station keeps no records.</source>
        <translation>Эта станция не ведёт записей.</translation>
    </message>
    <message>
        <source>Log: %1</source>
        <translation>Журнал: %1</translation>
    </message>
    <message>
        <source>Updates are running. Wait for them to finish, or stop them now? A board stopped now is left mid-update.</source>
        <translation>Идёт прошивка. Дождаться её окончания или остановить сейчас? Плата, остановленная сейчас, останется недошитой.</translation>
    </message>
    <message>
        <source>Wait for them</source>
        <translation>Дождаться</translation>
    </message>
    <message>
        <source>Stop them now</source>
        <translation>Остановить сейчас</translation>
    </message>
    <message>
        <source>Closing once the updates running finish</source>
        <translation>Закрытие после завершения начатых прошивок</translation>
    </message>
    <message>
        <source>&amp;Pin this image: the profile runs only an image with its SHA-256</source>
        <translation>&amp;Закрепить образ: профиль запускает только образ с этим SHA-256</translation>
    </message>
    <message>
        <source>Pin image</source>
        <translation>Закрепить образ</translation>
    </message>
    <message>
        <source>, pinned</source>
        <translation>, закреплён</translation>
    </message>
    <message>
        <source>, not the pinned %1…</source>
        <translation>, не закреплённый %1…</translation>
    </message>
    <message>
        <source>opening records…</source>
        <translation>открываются записи…</translation>
    </message>
    <message>
        <source>bin</source>
        <translation>bin (двоичный)</translation>
    </message>
    <message>
        <source>ihex</source>
        <translation>ihex (Intel HEX)</translation>
    </message>
    <message>
        <source>srec</source>
        <translation>srec (S-record)</translation>
    </message>
    <message>
        <source>auto</source>
        <translation>авто</translation>
    </message>
    <message>
        <source>Operator</source>
        <translation>Оператор</translation>
    </message>
    <message>
        <source>Numbering</source>
        <translation>Нумерация</translation>
    </message>
    <message>
        <source>boards not numbered</source>
        <translation>платы не нумеруются</translation>
    </message>
    <message>
        <source>fixed</source>
        <translation>фиксированный</translation>
    </message>
    <message>
        <source>reply</source>
        <translation>по ответу</translation>
    </message>
    <message>
        <source>boot</source>
        <translation>по загрузке</translation>
    </message>
    <message>
        <source>stdin</source>
        <translation>по скану</translation>
    </message>
    <message>
        <source>numbers boards at 0x%1</source>
        <translation>номер платы по адресу 0x%1</translation>
    </message>
    <message>
        <source>format %1</source>
        <translation>формат %1</translation>
    </message>
    <message>
        <source>pool %1</source>
        <translation>пул %1</translation>
    </message>
    <message>
        <source>Today (local time), this image: no boards yet</source>
        <translation>Сегодня (местное время), этот образ: плат ещё не было</translation>
    </message>
    <message>
        <source>Today (local time), this image: boards %1, passed %2, failed %3, yield %4 %</source>
        <translation>Сегодня (местное время), этот образ: плат %1, годных %2, брак %3, выход годных %4 %</translation>
    </message>
    <message>
        <source>The profile is locked: its settings are read-only</source>
        <translation>Профиль заблокирован: настройки только для чтения</translation>
    </message>
    <message>
        <source>Who operates the station? Type your name or scan your badge, then Enter.</source>
        <translation>Кто работает на станции? Введите имя или отсканируйте пропуск, затем Enter.</translation>
    </message>
    <message>
        <source>Operator name</source>
        <translation>Имя оператора</translation>
    </message>
    <message>
        <source>Operator: %1</source>
        <translation>Оператор: %1</translation>
    </message>
    <message>
        <source>Scan &quot;%1&quot; refused: no slot is waiting for a board</source>
        <translation>Скан «%1» отклонён: ни одно место не ждёт плату</translation>
    </message>
    <message>
        <source>Slot %1</source>
        <translation>Место %1</translation>
    </message>
    <message>
        <source>This board</source>
        <translation>Эта плата</translation>
    </message>
    <message>
        <source>Last finished: %1</source>
        <translation>Последняя законченная: %1</translation>
    </message>
    <message>
        <source>elf</source>
        <translation>elf</translation>
    </message>
</context>
</TS>
