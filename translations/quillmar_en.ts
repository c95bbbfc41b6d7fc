<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US" sourcelanguage="ru_RU">
<context>
    <name>Log</name>
    <message>
        <source>Кол-во байт = %1</source>
        <translation>Bytes: %1</translation>
    </message>
    <message>
        <source>CRC = 0x%1</source>
        <translation>CRC = 0x%1</translation>
    </message>
    <message>
        <source>Файл слишком большой: %1 байт (не более %2)</source>
        <translation>File too large: %1 bytes (at most %2)</translation>
    </message>
    <message>
        <source>Внимание: файл является текстом %1, в контроллер будут записаны его байты как есть</source>
        <translation>Warning: the file is %1 text; its bytes will be written to the controller as they are</translation>
    </message>
    <message>
        <source>Порт %1 открыт</source>
        <translation>Port %1 opened</translation>
    </message>
    <message>
        <source>Порт закрыт</source>
        <translation>Port closed</translation>
    </message>
    <message>
        <source>Перешли в бут</source>
        <translation>Boot loader running</translation>
    </message>
    <message>
        <source>Передача параметров: Ок</source>
        <translation>Parameters sent: OK</translation>
    </message>
    <message>
        <source>Память очищена</source>
        <translation>Flash erased</translation>
    </message>
    <message>
        <source>Идет запись</source>
        <translation>Writing</translation>
    </message>
    <message>
        <source>Сектор %1  Адрес 0x%2</source>
        <translation>Bank %1 committed at 0x%2</translation>
    </message>
    <message>
        <source>Параметры для банка не переданы</source>
        <translation>Bank parameters not sent</translation>
    </message>
    <message>
        <source>Нет ответа на запрос</source>
        <translation>No reply to the request</translation>
    </message>
    <message>
        <source>CRC сошлось</source>
        <translation>CRC matches</translation>
    </message>
    <message>
        <source>контроллер прошит</source>
        <translation>controller flashed</translation>
    </message>
    <message>
        <source>Zerlo не подключен</source>
        <translation>Zerlo not connected</translation>
    </message>
    <message>
        <source>Состояние: Порт занят или не существует</source>
        <translation>State: port busy or does not exist</translation>
    </message>
    <message>
        <source>Превышено время ожидания 0</source>
        <translation>Time-out 0: the boot loader did not start</translation>
    </message>
    <message>
        <source>Ошибка передачи параметров</source>
        <translation>Parameters not answered</translation>
    </message>
    <message>
        <source>Превышено время ожидания 1</source>
        <translation>Time-out 1: the flash was not erased</translation>
    </message>
    <message>
        <source>Превышено время ожидания 2</source>
        <translation>Time-out 2: bank slot 0 stayed busy</translation>
    </message>
    <message>
        <source>Превышено время ожидания 3</source>
        <translation>Time-out 3: bank slot 1 stayed busy</translation>
    </message>
    <message>
        <source>Превышено время ожидания 4</source>
        <translation>Time-out 4: bank slot 0 stayed busy at the end</translation>
    </message>
    <message>
        <source>Превышено время ожидания 5</source>
        <translation>Time-out 5: bank slot 1 stayed busy at the end</translation>
    </message>
    <message>
        <source>CRC не ответил</source>
        <translation>CRC check not answered</translation>
    </message>
    <message>
        <source>Превышено время ожидания 6</source>
        <translation>Time-out 6: the CRC check did not finish</translation>
    </message>
    <message>
        <source>CRC неверный</source>
        <translation>CRC mismatch</translation>
    </message>
    <message>
        <source>более %1</source>
        <translation>more than %1</translation>
    </message>
    <message>
        <source>Серийный номер %1 по адресу 0x%2, CRC образа платы = 0x%3</source>
        <translation>Serial number %1 at 0x%2, the board&apos;s image CRC = 0x%3</translation>
    </message>
    <message>
        <source>Проверка пройдена, в контроллер ничего не записано</source>
        <translation>Check passed; nothing was written to the controller</translation>
    </message>
    <message>
        <source>Плата заменена или перезапущена</source>
        <translation>The board was replaced or restarted</translation>
    </message>
    <message>
        <source>Внимание: файл является образом ELF, в контроллер будут записаны его байты как есть</source>
        <translation>Warning: the file is an ELF image; its bytes will be written to the controller as they are</translation>
    </message>
    <message>
        <source>Серийные номера недоступны</source>
        <translation>Serial numbers unavailable</translation>
    </message>
</context>
</TS>
