echo.fcgi is served by the echo pool; this file gives its path-info a file to end at.
