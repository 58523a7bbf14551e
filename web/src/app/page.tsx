// The root route shows the search page.
export { default } from "./search/page";
