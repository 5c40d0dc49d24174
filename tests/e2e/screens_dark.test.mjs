// The sign-in and tracking screens and their dialogs in the dark palette: tests/support/screens.mjs.
import { screensIn } from '../support/screens.mjs';

screensIn('dark');
